// The entry point: one run of RAND_bytes per start, timed as a whole.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "openssl_rng.h"

int main()
{
#if defined(SIGPIPE)
    // A reader that closes standard output early (`| head -n 1`) must not end the start in the
    // middle of its run: the write fails instead, the run goes on to its last append and its
    // record, and the failed write shows in the exit status.
    (void)signal(SIGPIPE, SIG_IGN);
#endif
    BYTE *data = static_cast<BYTE *>(malloc(BUFFER_LENGTH));
    if (data == nullptr) {
        printf("Problem with random buffer\n");
        return 1;
    }
    FILE *timeFile = fopen(TIME_FILE_NAME, "a+");
    if (timeFile == nullptr) {
        printf("Problem with %s file\n", TIME_FILE_NAME);
        free(data);
        return 1;
    }
    LARGE_INTEGER frequency;
    LARGE_INTEGER t1;
    LARGE_INTEGER t2;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t1);
    int result = rand_bytes_API(timeFile, data);
    QueryPerformanceCounter(&t2);
    const double elapsedTime = elapsed_seconds(t1, t2, frequency);
    printf("Program executed in: %f sec\n", elapsedTime);
    // The record sits in the stream's buffer until the close writes it: a full disk shows here.
    const bool timeFileFailed = ferror(timeFile) != 0;
    if (fclose(timeFile) != 0 || timeFileFailed) {
        printf("Problem with %s file\n", TIME_FILE_NAME);
        result = 1;
    }
    free(data);
    // Every message goes to standard output; if it cannot be written, the start has failed too.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        result = 1;
    }
    return result;
}
