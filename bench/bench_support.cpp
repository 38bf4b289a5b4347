#include "bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <cpuid.h>

namespace fs = std::filesystem;

namespace {

fs::path scratchDirectory;

void enter_scratch_directory()
{
    std::string pattern = (fs::temp_directory_path() / "openssl_rng_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    scratchDirectory = pattern;
    fs::current_path(scratchDirectory);
}

void leave_scratch_directory()
{
    fs::current_path(scratchDirectory.parent_path());
    fs::remove_all(scratchDirectory);
}

double best_of(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// The MEDIAN of the record, or 0 if the run reported a failure. Both files are fresh ones in the
// scratch directory.
uint64_t recorded_median(int (*run)(FILE *, BYTE *), BYTE *buffer)
{
    fs::remove("RAND_bytes.bin");
    FILE *timeFile = fopen(TIME_FILE_NAME, "w+");
    if (timeFile == nullptr) {
        return 0;
    }
    const int result = run(timeFile, buffer);
    rewind(timeFile);
    // The MEDIAN is the record's third line; every value of a record begins in its 13th column.
    char line[3][64] = {};
    bool read = true;
    for (char *text : line) {
        read = read && fgets(text, sizeof line[0], timeFile) != nullptr;
    }
    (void)fclose(timeFile);
    return result == 0 && read ? strtoull(line[2] + 12, nullptr, 10) : 0;
}

} // namespace

void time_program_run(benchmark::State &state, int (*run)(FILE *, BYTE *), BYTE *buffer,
                      double ticksPerNs)
{
    for (auto _ : state) {
        const uint64_t ticks = recorded_median(run, buffer);
        if (ticks == 0) {
            state.SkipWithError("the run reported a failure");
            break;
        }
        record_ticks(state, ticks, ticksPerNs);
    }
}

void serialise_by_cpuid()
{
    unsigned int eax;
    unsigned int ebx;
    unsigned int ecx;
    unsigned int edx;
    __cpuid(0, eax, ebx, ecx, edx);
    benchmark::DoNotOptimize(eax + ebx + ecx + edx);
}

// The benchmark loop changes the state: it cannot be const, whatever cppcheck suggests.
// cppcheck-suppress constParameter
void one_cpuid(benchmark::State &state)
{
    for (auto _ : state) {
        serialise_by_cpuid();
    }
}

void repeated_with_best(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Repetitions(31)->ComputeStatistics("best", best_of);
}

void timed_in_ticks(benchmark::internal::Benchmark *benchmark)
{
    repeated_with_best(benchmark->Iterations(1)->UseManualTime());
}

void record_ticks(benchmark::State &state, uint64_t ticks, double ticksPerNs)
{
    state.SetIterationTime(static_cast<double>(ticks) / ticksPerNs * 1e-9);
    state.counters["ticks"] = static_cast<double>(ticks);
}

void AggregateLog::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        if (run.run_type == Run::RT_Aggregate) {
            aggregates[run.run_name.function_name][run.aggregate_name] = run;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

const std::map<std::string, AggregateLog::Run> *AggregateLog::of(const std::string &name) const
{
    const auto found = aggregates.find(name);
    if (found == aggregates.end() || found->second.count("median") == 0 ||
        found->second.count("best") == 0) {
        return nullptr;
    }
    return &found->second;
}

Figures AggregateLog::time_ns(const std::string &name) const
{
    const std::map<std::string, Run> *runs = of(name);
    if (runs == nullptr) {
        return {};
    }
    return {runs->at("median").GetAdjustedRealTime(), runs->at("best").GetAdjustedRealTime()};
}

Figures AggregateLog::counter(const std::string &name, const std::string &counterName) const
{
    const std::map<std::string, Run> *runs = of(name);
    if (runs == nullptr) {
        return {};
    }
    const auto value = [&](const char *aggregate) {
        const benchmark::UserCounters &counters = runs->at(aggregate).counters;
        const auto counter = counters.find(counterName);
        return counter == counters.end() ? 0.0 : counter->second.value;
    };
    return {value("median"), value("best")};
}

bool initialize_benchmarks(int argc, char **argv, std::vector<std::string> defaults)
{
    std::vector<char *> arguments(argv, argv + argc);
    for (size_t i = 0; i < defaults.size(); i++) {
        arguments.insert(arguments.begin() + 1 + static_cast<std::ptrdiff_t>(i),
                         defaults[i].data());
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

bool run_benchmarks(int argc, char **argv, AggregateLog &log)
{
    if (!initialize_benchmarks(argc, argv,
                               {"--benchmark_enable_random_interleaving=true",
                                "--benchmark_display_aggregates_only=true"})) {
        return false;
    }
    enter_scratch_directory();
    benchmark::RunSpecifiedBenchmarks(&log);
    leave_scratch_directory();
    benchmark::Shutdown();
    return true;
}

void print_heading(double ticksPerNs, const char *caption)
{
    printf("\nTime-stamp counter: %.4f GHz, measured against CLOCK_MONOTONIC\n", ticksPerNs);
    printf("%-48s %10s %10s\n", caption, "median", "best");
}

void print_row(const char *caption, Figures figures, int decimals)
{
    printf("%-48s %10.*f %10.*f\n", caption, decimals, figures.median, decimals, figures.best);
}

Figures ratio(Figures numerator, Figures denominator)
{
    return {numerator.median / denominator.median, numerator.best / denominator.best};
}
