#include "tick_rate.h"

#include <cstdint>
#include <ctime>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "performance_counter.h"

namespace {

// Unfenced: the clock's reads around it bound where it was taken.
inline uint64_t counter_reading()
{
#if defined(__x86_64__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t ticks;
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
#else
#error "the counter's rate needs an x86-64 or aarch64 processor"
#endif
}

int64_t monotonic_ns()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return count.QuadPart * (1000000000 / frequency.QuadPart);
}

struct Reading {
    uint64_t ticks;
    int64_t ns;
};

// A counter reading paired with the clock: of a few tries, the one whose two clock reads lie
// closest around it, placed at their middle.
Reading paired_reading()
{
    Reading best{};
    int64_t narrowest = INT64_MAX;
    for (int attempt = 0; attempt < 16; attempt++) {
        const int64_t before = monotonic_ns();
        const uint64_t ticks = counter_reading();
        const int64_t after = monotonic_ns();
        if (after - before < narrowest) {
            narrowest = after - before;
            best = {ticks, before + (after - before) / 2};
        }
    }
    return best;
}

} // namespace

double measure_ticks_per_ns()
{
    const Reading first = paired_reading();
    const timespec quarter{0, 250000000};
    nanosleep(&quarter, nullptr);
    const Reading last = paired_reading();
    return static_cast<double>(last.ticks - first.ticks) / static_cast<double>(last.ns - first.ns);
}

uint64_t fenced_counter_reading()
{
#if defined(__x86_64__)
    _mm_lfence();
    const uint64_t ticks = __rdtsc();
    _mm_lfence();
    return ticks;
#else
    uint64_t ticks;
    __asm__ volatile("isb\n\t"
                     "mrs %0, cntvct_el0\n\t"
                     "isb"
                     : "=r"(ticks)
                     :
                     : "memory");
    return ticks;
#endif
}
