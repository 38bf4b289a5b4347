// A start without the measurement: the program's 1,024 calls of RAND_bytes and their appends to
// "RAND_bytes.bin", with no stamps, no counter and no record. bench/compare times it beside the
// program.
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "openssl_rng.h"

int main()
{
    BYTE *data = static_cast<BYTE *>(malloc(BUFFER_LENGTH));
    FILE *fp = fopen(PUBLIC_DATA_FILE_NAME, "ab+");
    if (data == nullptr || fp == nullptr) {
        printf("cannot start\n");
        return 1;
    }
    int result = 0;
    for (size_t i = 0; i < RUN_LENGTH; i++) {
        if (RAND_bytes(data, static_cast<int>(BUFFER_LENGTH)) != 1) {
            result = 1;
        }
        store_Data(fp, data, PUBLIC_DATA_FILE_NAME);
    }
    if (ferror(fp) || fclose(fp) != 0) {
        result = 1;
    }
    free(data);
    return result;
}
