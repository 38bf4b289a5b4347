// What the benchmarks share: the time-stamp counter's rate, one run of the program as a start
// performs it, and the repetitions' figures that Google Benchmark reports, kept for a summary.
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "openssl_rng.h"
#include "tick_rate.h"


// Each iteration one run (rand_bytes_API as linked into the benchmark) into an empty data file,
// timed by the MEDIAN of the record it writes (see timed_in_ticks).
void time_program_run(benchmark::State &state, int (*run)(FILE *, BYTE *), BYTE *buffer,
                      double ticksPerNs);

// One CPUID (leaf 0), its results kept from the optimiser; one_cpuid times one per iteration: the
// cost of the program's fence, a VM exit under a hypervisor.
void serialise_by_cpuid();
void one_cpuid(benchmark::State &state);

// For Apply(): 31 repetitions, whose best is reported beside their median (and the rest).
void repeated_with_best(benchmark::internal::Benchmark *benchmark);
// The same, of a single iteration each, timed by hand: the ticks that record_ticks() is given,
// converted to seconds, and kept as the counter "ticks" too.
void timed_in_ticks(benchmark::internal::Benchmark *benchmark);
void record_ticks(benchmark::State &state, uint64_t ticks, double ticksPerNs);

// A benchmark's figures over its repetitions; ran is false if it has none (it did not run, or
// failed).
struct Figures {
    double median = 0;
    double best = 0;
    bool ran = false;
};

// The console table, keeping each benchmark's median and best over its repetitions.
class AggregateLog : public benchmark::ConsoleReporter {
public:
    AggregateLog() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override;

    // Real time per iteration, in nanoseconds; not ran if the benchmark (or the counter) has no
    // median and best.
    Figures time_ns(const std::string &name) const;
    Figures counter(const std::string &name, const std::string &counterName) const;

private:
    // The benchmark's aggregates by name, if its median and best were reported.
    const std::map<std::string, Run> *of(const std::string &name) const;
    std::map<std::string, std::map<std::string, Run>> aggregates;
};

// Google Benchmark's own flags, after the defaults, which they override. False if a flag was not
// understood.
bool initialize_benchmarks(int argc, char **argv, std::vector<std::string> defaults);

// Google Benchmark's own flags, by default with the repetitions of all benchmarks interleaved at
// random and only their aggregates shown, then every registered benchmark, in a fresh temporary
// directory where the runs write their data files. False if a flag was not understood.
bool run_benchmarks(int argc, char **argv, AggregateLog &log);

// The closing summary: the counter's rate and a caption, then rows of figures. A row without
// figures says that it did not run, and summary_status, the benchmark's exit status, is 1 after
// one.
void print_heading(double ticksPerNs, const char *caption);
void print_row(const char *caption, Figures figures, int decimals);
int summary_status();
Figures ratio(Figures numerator, Figures denominator);
// The figures times factor, as for ns to ticks.
Figures scaled(Figures figures, double factor);

#endif
