// Prints the rate of the time-stamp counter in MHz, for scripts that turn ticks into time.
#include <cstdio>

#include "bench_support.h"

int main()
{
    std::printf("%.3f\n", measure_ticks_per_ns() * 1000);
    return 0;
}
