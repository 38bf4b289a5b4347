// The fixed cost of a sample: what the program records for a call that does nothing, beside a
// bare pair of the program's stamps around the same call, and the cost of the CPUID that fences
// every stamp. Linked with the no-op generator in place of libcrypto.
//
// The program's source is compiled into this file, so that the run and the stamps here are the
// program's own, built with the same flags, while they stay private to the program's build.
#include "openssl_rng.cpp" // NOLINT(bugprone-suspicious-include): see above

#include "bench_support.h"

namespace {

BYTE buffer[BUFFER_LENGTH];
double ticksPerNs = 1;

// The MEDIAN of the record of one run, as a start writes it.
void program_run_median(benchmark::State &state)
{
    time_program_run(state, rand_bytes_API, buffer, ticksPerNs);
}

// The same call between the same stamps, with nothing else in the loop.
void bare_stamp_pair_median(benchmark::State &state)
{
    uint64_t time[RUN_LENGTH];
    for (auto _ : state) {
        for (size_t i = 0; i < RUN_LENGTH; i++) {
            const uint64_t tick = cpucyclesS();
            const int ret = RAND_bytes(buffer, static_cast<int>(BUFFER_LENGTH));
            time[i] = cpucyclesE() - tick;
            benchmark::DoNotOptimize(ret);
        }
        record_ticks(state, median(time, RUN_LENGTH), ticksPerNs);
    }
}

} // namespace

BENCHMARK(program_run_median)->Apply(timed_in_ticks);
BENCHMARK(bare_stamp_pair_median)->Apply(timed_in_ticks);
BENCHMARK(one_cpuid)->MinTime(0.02)->UseRealTime()->Apply(repeated_with_best);

int main(int argc, char **argv)
{
    if (!counter_readable()) {
        printf("no RDTSCP: nothing to measure\n");
        return 1;
    }
    ticksPerNs = measure_ticks_per_ns();
    AggregateLog log;
    if (!run_benchmarks(argc, argv, log)) {
        return 1;
    }
    const Figures program = log.counter("program_run_median", "ticks");
    const Figures bare = log.counter("bare_stamp_pair_median", "ticks");
    const Figures cpuid = log.time_ns("one_cpuid");
    print_heading(ticksPerNs, "ticks, of the repetitions:");
    print_row("fixed cost of a sample (program, no-op call)", program, 0);
    print_row("bare stamp pair around the no-op call", bare, 0);
    print_row("ratio", ratio(program, bare), 3);
    print_row("one CPUID", scaled(cpuid, ticksPerNs), 0);
    return summary_status();
}
