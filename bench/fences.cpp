// What the fences leave inside a sample: RAND_bytes timed by the program's stamps (CPUID), by the
// twin's (LFENCE) and by unfenced reads, each call alone or followed by an append as in a start,
// at 32 and 16,384 bytes; fence-free loops of the same calls; an LFENCE-timed call right after
// one CPUID; the MEDIANs of a whole run of the program and of the twin; one CPUID. The twin's run
// against LFENCE stamps around the call alone is the append's after-effect: what a sample of a
// start holds beyond the call measured alone. Every row is a
// run of 1,024 calls, and the rows' repetitions are interleaved at random in this one process,
// so their ratios hold whatever the machine's load did meanwhile.
//
// The program's source is compiled in twice, the second time as the twin inside a namespace of
// its own, so that the stamps and runs here are the two builds' own. The twin's functions that
// take a FILE * are renamed too: argument-dependent lookup would otherwise find the program's
// copies beside them.
#include "openssl_rng.cpp" // NOLINT(bugprone-suspicious-include): see above

namespace twin {
#define OPENSSL_RNG_LFENCE_STAMPS
#define store_Data twin_store_Data
#define store_Time_Data twin_store_Time_Data
#define benchmark_run twin_benchmark_run
#include "openssl_rng.cpp" // NOLINT(bugprone-suspicious-include): see above
#undef store_Data
#undef store_Time_Data
#undef benchmark_run
} // namespace twin

#include <cstdio>
#include <string>
#include <vector>

#include <x86intrin.h>

#include "bench_support.h"

namespace {

constexpr size_t SMALL_REQUEST = 32;
BYTE buffer[BUFFER_LENGTH];
double ticksPerNs = 1;

// The counter read with no fence on either side: a call's last instructions may still be in
// flight at the end reading, and later ones may have begun.
[[gnu::noinline]] uint64_t unfenced_start()
{
    return __rdtsc();
}

[[gnu::noinline]] uint64_t unfenced_end()
{
    unsigned int processor;
    return __rdtscp(&processor);
}

// The data file of a run with appends, a fresh one opened as a start opens its own; true, with no
// file, for a run without. False, with the benchmark skipped, if it cannot be opened.
bool open_data_file(benchmark::State &state, bool append, FILE **fp)
{
    *fp = nullptr;
    if (!append) {
        return true;
    }
    (void)std::remove("appends.bin");
    *fp = fopen("appends.bin", "ab+");
    if (*fp == nullptr) {
        state.SkipWithError("no data file");
        return false;
    }
    return true;
}

// Closes the run's data file, if any. False, with the benchmark skipped, if a call or an append
// failed: a failed call returns at once, and its sample would be no figure of the generator.
bool run_succeeded(benchmark::State &state, FILE *fp, int failures)
{
    if (fp != nullptr && (ferror(fp) || fclose(fp) != 0)) {
        failures++;
    }
    if (failures != 0) {
        state.SkipWithError("a call or an append failed");
        return false;
    }
    return true;
}

// One run of 1,024 calls of `bytes` between the stamps `start` and `end`, recorded as its MEDIAN.
// With `append`, each call's bytes are appended to a data file after its end stamp, as a start
// appends its buffers; with `cpuidFirst`, a CPUID runs just before each start stamp.
template <uint64_t (*start)(), uint64_t (*end)(), bool append, bool cpuidFirst>
void stamped_calls(benchmark::State &state, size_t bytes)
{
    uint64_t time[RUN_LENGTH];
    for (auto _ : state) {
        FILE *fp;
        if (!open_data_file(state, append, &fp)) {
            break;
        }
        int failures = 0;
        for (size_t i = 0; i < RUN_LENGTH; i++) {
            if (cpuidFirst) {
                serialise_by_cpuid();
            }
            const uint64_t tick = start();
            const int ret = RAND_bytes(buffer, static_cast<int>(bytes));
            time[i] = end() - tick;
            failures += ret != 1;
            if (append) {
                (void)fwrite(buffer, 1, bytes, fp);
            }
        }
        if (!run_succeeded(state, fp, failures)) {
            break;
        }
        record_ticks(state, median(time, RUN_LENGTH), ticksPerNs);
    }
}

// The same calls (and appends) with no stamps inside the loop: the counter read once before and
// once after all of them, recorded as the mean per call. The mean, unlike a MEDIAN, also holds
// the run's rare slow calls (reseeding, interrupts).
template <bool append>
void fence_free_loop(benchmark::State &state, size_t bytes)
{
    for (auto _ : state) {
        FILE *fp;
        if (!open_data_file(state, append, &fp)) {
            break;
        }
        int failures = 0;
        const uint64_t before = __rdtsc();
        for (size_t i = 0; i < RUN_LENGTH; i++) {
            failures += RAND_bytes(buffer, static_cast<int>(bytes)) != 1;
            if (append) {
                (void)fwrite(buffer, 1, bytes, fp);
            }
        }
        const uint64_t after = __rdtsc();
        if (!run_succeeded(state, fp, failures)) {
            break;
        }
        record_ticks(state, (after - before) / RUN_LENGTH, ticksPerNs);
    }
}

void program_run(benchmark::State &state)
{
    time_program_run(state, rand_bytes_API, buffer, ticksPerNs);
}

void twin_run(benchmark::State &state)
{
    time_program_run(state, twin::rand_bytes_API, buffer, ticksPerNs);
}

using Row = void (*)(benchmark::State &, size_t);

// The rows measured at each request size, by name; the summary finds them by these names.
struct SizedRow {
    const char *name;
    Row row;
};

const SizedRow SIZED_ROWS[] = {
    {"cpuid_alone", stamped_calls<cpucyclesS, cpucyclesE, false, false>},
    {"cpuid_append", stamped_calls<cpucyclesS, cpucyclesE, true, false>},
    {"lfence_alone", stamped_calls<twin::cpucyclesS, twin::cpucyclesE, false, false>},
    {"lfence_append", stamped_calls<twin::cpucyclesS, twin::cpucyclesE, true, false>},
    {"unfenced_alone", stamped_calls<unfenced_start, unfenced_end, false, false>},
    {"unfenced_append", stamped_calls<unfenced_start, unfenced_end, true, false>},
    {"cpuid_then_lfence", stamped_calls<twin::cpucyclesS, twin::cpucyclesE, false, true>},
    {"loop_alone", fence_free_loop<false>},
    {"loop_append", fence_free_loop<true>},
};

std::string sized(const char *name, size_t bytes)
{
    return std::string(name) + "/" + std::to_string(bytes);
}

void register_rows()
{
    for (const size_t bytes : {SMALL_REQUEST, BUFFER_LENGTH}) {
        for (const SizedRow &row : SIZED_ROWS) {
            timed_in_ticks(benchmark::RegisterBenchmark(
                sized(row.name, bytes).c_str(),
                [row, bytes](benchmark::State &state) { row.row(state, bytes); }));
        }
    }
    timed_in_ticks(benchmark::RegisterBenchmark("program_run", program_run));
    timed_in_ticks(benchmark::RegisterBenchmark("twin_run", twin_run));
    repeated_with_best(
        benchmark::RegisterBenchmark("one_cpuid", one_cpuid)->MinTime(0.02)->UseRealTime());
}

void print_size(const AggregateLog &log, size_t bytes)
{
    const auto row = [&](const char *name) { return log.counter(sized(name, bytes), "ticks"); };
    const Figures cpuidAlone = row("cpuid_alone");
    const Figures cpuidAppend = row("cpuid_append");
    const Figures lfenceAlone = row("lfence_alone");
    const Figures lfenceAppend = row("lfence_append");
    const Figures unfencedAlone = row("unfenced_alone");
    const Figures unfencedAppend = row("unfenced_append");
    const Figures cpuidFirst = row("cpuid_then_lfence");
    const std::string caption = "RAND_bytes of " + std::to_string(bytes) + " bytes, ticks:";
    printf("\n%-48s %10s %10s\n", caption.c_str(), "median", "best");
    print_row("CPUID stamps (program), MEDIAN, call alone", cpuidAlone, 0);
    print_row("CPUID stamps (program), MEDIAN, then append", cpuidAppend, 0);
    print_row("LFENCE stamps (twin), MEDIAN, call alone", lfenceAlone, 0);
    print_row("LFENCE stamps (twin), MEDIAN, then append", lfenceAppend, 0);
    print_row("unfenced reads, MEDIAN, call alone", unfencedAlone, 0);
    print_row("unfenced reads, MEDIAN, then append", unfencedAppend, 0);
    print_row("one CPUID, then LFENCE stamps, MEDIAN", cpuidFirst, 0);
    print_row("fence-free loop, mean per call, alone", row("loop_alone"), 0);
    print_row("fence-free loop, mean per call + append", row("loop_append"), 0);
    print_row("ratio CPUID / LFENCE stamps, alone", ratio(cpuidAlone, lfenceAlone), 3);
    print_row("ratio CPUID / LFENCE stamps, then append", ratio(cpuidAppend, lfenceAppend), 3);
    print_row("ratio LFENCE / unfenced, alone", ratio(lfenceAlone, unfencedAlone), 3);
    print_row("ratio LFENCE / unfenced, then append", ratio(lfenceAppend, unfencedAppend), 3);
    print_row("ratio CPUID / unfenced, then append", ratio(cpuidAppend, unfencedAppend), 3);
    print_row("ratio CPUID first / LFENCE alone", ratio(cpuidFirst, lfenceAlone), 3);
    print_row("ratio LFENCE then append / LFENCE alone", ratio(lfenceAppend, lfenceAlone), 3);
}

} // namespace

int main(int argc, char **argv)
{
    if (!counter_readable()) {
        printf("no RDTSCP: nothing to measure\n");
        return 1;
    }
    ticksPerNs = measure_ticks_per_ns();
    // The generator's first use (its set-up and seeding) would land in whichever repetition came
    // first.
    if (RAND_bytes(buffer, static_cast<int>(BUFFER_LENGTH)) != 1) {
        printf("RAND_bytes failed\n");
        return 1;
    }
    register_rows();
    AggregateLog log;
    if (!run_benchmarks(argc, argv, log)) {
        return 1;
    }
    print_heading(ticksPerNs, "the same process, of the repetitions:");
    for (const size_t bytes : {SMALL_REQUEST, BUFFER_LENGTH}) {
        print_size(log, bytes);
    }
    const Figures program = log.counter("program_run", "ticks");
    const Figures twinRun = log.counter("twin_run", "ticks");
    const Figures unfencedAppend = log.counter(sized("unfenced_append", BUFFER_LENGTH), "ticks");
    const Figures lfenceAlone = log.counter(sized("lfence_alone", BUFFER_LENGTH), "ticks");
    const Figures cpuidAppend = log.counter(sized("cpuid_append", BUFFER_LENGTH), "ticks");
    const std::string caption =
        "whole runs of " + std::to_string(BUFFER_LENGTH) + " bytes, record MEDIAN:";
    printf("\n%-48s %10s %10s\n", caption.c_str(), "median", "best");
    print_row("program (openssl_rng)", program, 0);
    print_row("twin (openssl_rng_lfence)", twinRun, 0);
    print_row("ratio program / twin", ratio(program, twinRun), 3);
    print_row("ratio twin / unfenced, then append", ratio(twinRun, unfencedAppend), 3);
    // The twin's sample is the call between appends; measured alone, the call is less by the
    // append's after-effect.
    print_row("ratio twin / LFENCE stamps, call alone", ratio(twinRun, lfenceAlone), 3);
    print_row("ratio program / CPUID stamps, then append", ratio(program, cpuidAppend), 3);
    const Figures cpuid = log.time_ns("one_cpuid");
    print_row("one CPUID, ticks", scaled(cpuid, ticksPerNs), 0);
    return summary_status();
}
