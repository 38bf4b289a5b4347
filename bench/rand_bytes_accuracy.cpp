// The program's MEDIAN for one 16 KiB call of RAND_bytes, converted to nanoseconds with the
// measured rate of the time-stamp counter, beside Google Benchmark's own timing of the same call
// over a run of the same length. Links the program's object and libcrypto, as the program does.
#include <chrono>
#include <cstdio>

#include <openssl/rand.h>

#include "bench_support.h"

namespace {

BYTE buffer[BUFFER_LENGTH];
double ticksPerNs = 1;

void rand_bytes_harness(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(RAND_bytes(buffer, static_cast<int>(BUFFER_LENGTH)));
    }
}

// Each call timed alone on Google Benchmark's clock, with no fences: back to back, or, as in the
// program, each followed by its append to the data file.
void rand_bytes_each_call_timed(benchmark::State &state, bool appended)
{
    std::remove("RAND_bytes.bin");
    FILE *fp = fopen("RAND_bytes.bin", "ab+");
    if (fp == nullptr) {
        state.SkipWithError("no data file");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int ret = RAND_bytes(buffer, static_cast<int>(BUFFER_LENGTH));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        benchmark::DoNotOptimize(ret);
        if (appended) {
            store_Data(fp, buffer, "RAND_bytes.bin");
        }
    }
    fclose(fp);
}

void program_run_median(benchmark::State &state)
{
    for (auto _ : state) {
        const uint64_t ticks = recorded_median(rand_bytes_API, buffer);
        if (ticks == 0) {
            state.SkipWithError("the run reported a failure");
            break;
        }
        record_ticks(state, ticks, ticksPerNs);
    }
}

} // namespace

BENCHMARK(rand_bytes_harness)->Iterations(RUN_LENGTH)->UseRealTime()->Apply(repeated_with_best);
BENCHMARK_CAPTURE(rand_bytes_each_call_timed, back_to_back, false)
    ->Iterations(RUN_LENGTH)
    ->UseManualTime()
    ->Apply(repeated_with_best);
BENCHMARK_CAPTURE(rand_bytes_each_call_timed, between_appends, true)
    ->Iterations(RUN_LENGTH)
    ->UseManualTime()
    ->Apply(repeated_with_best);
BENCHMARK(program_run_median)->Apply(timed_in_ticks);

int main(int argc, char **argv)
{
    ticksPerNs = measure_ticks_per_ns();
    // The generator's first use (its set-up and seeding) is a start's first sample, which the
    // median ignores; here it would land in whichever repetition came first.
    if (RAND_bytes(buffer, static_cast<int>(BUFFER_LENGTH)) != 1) {
        printf("RAND_bytes failed\n");
        return 1;
    }
    enter_scratch_directory();
    AggregateLog log;
    const bool ran = run_benchmarks(argc, argv, log);
    leave_scratch_directory();
    if (!ran) {
        return 1;
    }
    const Figures harness = log.time_ns("rand_bytes_harness");
    const Figures alone = log.time_ns("rand_bytes_each_call_timed/back_to_back");
    const Figures appends = log.time_ns("rand_bytes_each_call_timed/between_appends");
    const Figures program = log.time_ns("program_run_median");
    printf("\nTime-stamp counter: %.4f GHz, measured against CLOCK_MONOTONIC\n", ticksPerNs);
    printf("%-48s %10s %10s\n", "one RAND_bytes of 16384 bytes, ns:", "median", "best");
    printf("%-48s %10.0f %10.0f\n", "Google Benchmark, 1024 calls back to back", harness.median,
           harness.best);
    printf("%-48s %10.0f %10.0f\n", "each call timed alone, back to back", alone.median,
           alone.best);
    printf("%-48s %10.0f %10.0f\n", "each call timed alone, between appends", appends.median,
           appends.best);
    printf("%-48s %10.0f %10.0f\n", "program's MEDIAN of 1024 calls", program.median, program.best);
    printf("%-48s %10.3f %10.3f\n", "ratio program / back-to-back calls",
           program.median / harness.median, program.best / harness.best);
    printf("%-48s %10.3f %10.3f\n", "ratio program / calls between appends",
           program.median / appends.median, program.best / appends.best);
    return 0;
}
