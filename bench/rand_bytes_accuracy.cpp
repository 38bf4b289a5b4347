// The program's MEDIAN for one 16 KiB call of RAND_bytes, converted to nanoseconds with the
// measured rate of the time-stamp counter, beside Google Benchmark's own timing of the same call
// over a run of the same length. Links the program's object and libcrypto, as the program does.
#include <chrono>
#include <cstdio>
#include <string>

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
    (void)std::remove(PUBLIC_DATA_FILE_NAME);
    FILE *fp = fopen(PUBLIC_DATA_FILE_NAME, "ab+");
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
            store_Data(fp, buffer, PUBLIC_DATA_FILE_NAME);
        }
    }
    (void)fclose(fp);
}

void program_run_median(benchmark::State &state)
{
    time_program_run(state, rand_bytes_API, buffer, ticksPerNs);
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
    AggregateLog log;
    if (!run_benchmarks(argc, argv, log)) {
        return 1;
    }
    const Figures harness = log.time_ns("rand_bytes_harness");
    const Figures alone = log.time_ns("rand_bytes_each_call_timed/back_to_back");
    const Figures appends = log.time_ns("rand_bytes_each_call_timed/between_appends");
    const Figures program = log.time_ns("program_run_median");
    const std::string bytes = std::to_string(BUFFER_LENGTH);
    const std::string calls = std::to_string(RUN_LENGTH);
    print_heading(ticksPerNs, ("one RAND_bytes of " + bytes + " bytes, ns:").c_str());
    print_row(("Google Benchmark, " + calls + " calls back to back").c_str(), harness, 0);
    print_row("each call timed alone, back to back", alone, 0);
    print_row("each call timed alone, between appends", appends, 0);
    print_row(("program's MEDIAN of " + calls + " calls").c_str(), program, 0);
    print_row("ratio program / back-to-back calls", ratio(program, harness), 3);
    print_row("ratio program / calls between appends", ratio(program, appends), 3);
    return summary_status();
}
