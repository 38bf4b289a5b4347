// Prints the rate of the time-stamp counter in MHz: the median of five 200 ms stretches of
// CLOCK_MONOTONIC_RAW, which the clock's own adjustments do not bend.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <x86intrin.h>

static double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int main()
{
    double rates[5];
    for (double &rate : rates) {
        const double start = seconds_now();
        const uint64_t startTicks = __rdtsc();
        double now = start;
        uint64_t ticks = startTicks;
        while (now - start < 0.2) {
            now = seconds_now();
            ticks = __rdtsc();
        }
        rate = static_cast<double>(ticks - startTicks) / (now - start);
    }
    std::sort(rates, rates + 5);
    std::printf("%.3f\n", rates[2] / 1e6);
    return 0;
}
