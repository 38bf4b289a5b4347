// A benchmark of OpenSSL's random generators: each run times 1,024 calls of 16,384 bytes in
// time-stamp-counter ticks, appends every buffer to its data file and one summary record to the
// time file.
#ifndef OPENSSL_RNG_H
#define OPENSSL_RNG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "performance_counter.h"

constexpr size_t BUFFER_LENGTH = 16384;
constexpr size_t RUN_LENGTH = 1024;
constexpr const char TIME_FILE_NAME[] = "osslRb1b.txt";
constexpr const char PUBLIC_DATA_FILE_NAME[] = "RAND_bytes.bin";
constexpr const char PRIVATE_DATA_FILE_NAME[] = "RAND_priv_bytes.bin";

// Appends the BUFFER_LENGTH bytes at pbBuffer to fp; prints "Problem with <fileName> file" if the
// stream is in an error state afterwards.
void store_Data(FILE *fp, void *pbBuffer, const char *fileName);

// Appends one summary record for the tlen samples at t to fp; sorts t in place.
void store_Time_Data(const char *name, uint64_t *t, size_t tlen, FILE *fp, double programRun);

// One run of RAND_bytes or RAND_priv_bytes into pbdata (BUFFER_LENGTH bytes), recorded in
// timeFile. Returns 0, or 1 if it reported any failure.
int rand_bytes_API(FILE *timeFile, BYTE *pbdata);
int rand_priv_bytes_API(FILE *timeFile, BYTE *pbdata);

#endif
