// The time-stamp counter's rate against the clock that times a run's loop, for whatever turns
// ticks into time: the benchmarks and machine_facts.
#ifndef OPENSSL_RNG_TICK_RATE_H
#define OPENSSL_RNG_TICK_RATE_H

// Ticks of the time-stamp counter per nanosecond of the performance counter (CLOCK_MONOTONIC on
// POSIX systems, the clock that Google Benchmark times with too), measured over a quarter of a
// second.
double measure_ticks_per_ns();

#endif
