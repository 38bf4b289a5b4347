// The counter's rate (the time-stamp counter's, or aarch64's CNTVCT_EL0's) against the clock that times a run's loop, for whatever turns
// ticks into time: the benchmarks and machine_facts.
#ifndef OPENSSL_RNG_TICK_RATE_H
#define OPENSSL_RNG_TICK_RATE_H

#include <cstdint>

// Ticks of the time-stamp counter per nanosecond of the performance counter (CLOCK_MONOTONIC on
// POSIX systems, the clock that Google Benchmark times with too), measured over a quarter of a
// second.
double measure_ticks_per_ns();

// One reading of the counter that the program's stamps read, fenced on both sides so that it
// falls between what comes before and after it: the time-stamp counter between LFENCEs on
// x86-64, the generic timer's virtual count CNTVCT_EL0 between ISBs on aarch64.
uint64_t fenced_counter_reading();

#endif
