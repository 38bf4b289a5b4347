// The performance counter that times a run's loop and the whole run in seconds.
//
// The program calls QueryPerformanceFrequency and QueryPerformanceCounter into a LARGE_INTEGER,
// and fills buffers of BYTE, on every platform. Windows has them; elsewhere the few lines below
// stand in for them. What the program relies on:
//   - the count is monotonic and never goes back, also across cores;
//   - the frequency is fixed for the life of the process and given in counts per second;
//   - both are signed 64-bit integers in LARGE_INTEGER's QuadPart;
//   - seconds are (double)(later - earlier) / (double)frequency.
// The count is wall time, not processor time: a run that is descheduled keeps counting.
#ifndef OPENSSL_RNG_PERFORMANCE_COUNTER_H
#define OPENSSL_RNG_PERFORMANCE_COUNTER_H

#if defined(_WIN32)
// Windows: the real counter, LARGE_INTEGER and BYTE.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#elif defined(__unix__) || defined(__APPLE__)
// POSIX: CLOCK_MONOTONIC in nanoseconds. Its count is seconds * 10^9 + nanoseconds, which
// stays below 2^63 for 292 years of uptime, so the signed 64-bit count never wraps.
#include <cstdint>
#include <ctime>

typedef unsigned char BYTE;

typedef union {
    int64_t QuadPart;
} LARGE_INTEGER;

inline int QueryPerformanceFrequency(LARGE_INTEGER *frequency)
{
    frequency->QuadPart = 1000000000;
    return 1;
}

inline int QueryPerformanceCounter(LARGE_INTEGER *count)
{
    timespec now{};
    const int read = clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    count->QuadPart = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return read;
}

#else
#error "no performance counter for this platform: add a branch above"
#endif

// The signed difference and the frequency are each converted to double before the division.
inline double elapsed_seconds(LARGE_INTEGER earlier, LARGE_INTEGER later, LARGE_INTEGER frequency)
{
    return static_cast<double>(later.QuadPart - earlier.QuadPart) /
           static_cast<double>(frequency.QuadPart);
}

#endif
