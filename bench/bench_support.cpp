/*
 * Runs the registered benchmarks in a temporary working directory and turns their repetitions into
 * rows of median and best figures. run_benchmarks() hands the log to Google Benchmark, which calls
 * ReportRuns() as results arrive; time_ns() and counter() look figures up there afterwards, so
 * they have nothing to give before the run. Timings taken in ticks enter through record_ticks(),
 * which needs the counter's rate measured beforehand. print_row() notes a row without figures in a
 * flag shared by the whole file, so summary_status() belongs after the last row.
 */
#include "bench_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <cpuid.h>

#include "record_format.h"

namespace fs = std::filesystem;

namespace {

fs::path scratchDirectory;

void enter_scratch_directory()
{
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, which
    // then holds the real name.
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
    // Step out first, so that the process is not left in a working directory that no longer
    // exists.
    fs::current_path(scratchDirectory.parent_path());
    fs::remove_all(scratchDirectory);
}

double best_of(const std::vector<double> &values)
{
    // min_element of an empty range returns end(), which must not be dereferenced.
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// Whether any row of the summary had no figures: its benchmark did not run, or failed.
bool missingRows = false;

// The MEDIAN of the record, if the run reported no failure and wrote its record whole. Both
// files are fresh ones in the scratch directory.
std::optional<uint64_t> recorded_median(int (*run)(FILE *, BYTE *), BYTE *buffer)
{
    fs::remove(PUBLIC_DATA_FILE_NAME);
    FILE *timeFile = fopen(TIME_FILE_NAME, "w+");
    if (timeFile == nullptr) {
        return std::nullopt;
    }
    const int result = run(timeFile, buffer);
    // The stream was just written: it must be repositioned before it is read, and the search
    // starts at the top.
    rewind(timeFile);
    const RecordLine &medianLine = RECORD_LINES[MEDIAN_LINE];
    std::optional<uint64_t> median;
    char line[64];
    while (fgets(line, sizeof line, timeFile) != nullptr) {
        if (strncmp(line, medianLine.caption, strlen(medianLine.caption)) == 0) {
            // The number follows the caption directly or after blanks, which strtoull skips. If
            // several lines match, the last one counts.
            median = strtoull(line + strlen(medianLine.caption), nullptr, 10);
        }
    }
    (void)fclose(timeFile);
    // A failed run yields nothing, even if its record holds a median.
    return result == 0 ? median : std::nullopt;
}

} // namespace

void time_program_run(benchmark::State &state, int (*run)(FILE *, BYTE *), BYTE *buffer,
                      double ticksPerNs)
{
    for (auto _ : state) {
        const std::optional<uint64_t> ticks = recorded_median(run, buffer);
        if (!ticks) {
            state.SkipWithError("the run reported a failure");
            break;
        }
        record_ticks(state, *ticks, ticksPerNs);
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
    // With an odd count the median is one repetition's own value, not the mean of two.
    benchmark->Repetitions(31)->ComputeStatistics("best", best_of);
}

void timed_in_ticks(benchmark::internal::Benchmark *benchmark)
{
    repeated_with_best(benchmark->Iterations(1)->UseManualTime());
}

void record_ticks(benchmark::State &state, uint64_t ticks, double ticksPerNs)
{
    // Ticks over ticks per nanosecond give nanoseconds, and 1e-9 makes them seconds: 3,000 ticks
    // at 3 per ns are 1,000 ns, or 0.000001 s.
    state.SetIterationTime(static_cast<double>(ticks) / ticksPerNs * 1e-9);
    state.counters["ticks"] = static_cast<double>(ticks);
}

void AggregateLog::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        if (run.run_type == Run::RT_Aggregate) {
            // function_name leaves out arguments and thread counts, so benchmarks that differ only
            // in those would overwrite each other here.
            aggregates[run.run_name.function_name][run.aggregate_name] = run;
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

// The pointer leads into the log's own map and is good only while the log lives. A non-null result
// guarantees both entries, so the callers' at() cannot throw.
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
    return {runs->at("median").GetAdjustedRealTime(), runs->at("best").GetAdjustedRealTime(), true};
}

Figures AggregateLog::counter(const std::string &name, const std::string &counterName) const
{
    const std::map<std::string, Run> *runs = of(name);
    if (runs == nullptr) {
        return {};
    }
    const benchmark::UserCounters &median = runs->at("median").counters;
    const benchmark::UserCounters &best = runs->at("best").counters;
    if (median.count(counterName) == 0 || best.count(counterName) == 0) {
        return {};
    }
    return {median.at(counterName).value, best.at(counterName).value, true};
}

bool initialize_benchmarks(int argc, char **argv, std::vector<std::string> defaults)
{
    // The defaults go in after the program's name, in order, and ahead of the user's flags, since
    // the later of two equal flags wins: "prog --x" with defaults a and b becomes "prog a b --x".
    // The pointers refer to the strings in defaults, which must outlive the parsing.
    std::vector<char *> arguments(argv, argv + argc);
    for (size_t i = 0; i < defaults.size(); i++) {
        arguments.insert(arguments.begin() + 1 + static_cast<std::ptrdiff_t>(i),
                         defaults[i].data());
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    // Initialize() has removed the flags it knows and lowered count, so whatever remains beyond
    // the program's name is unrecognised.
    return !benchmark::ReportUnrecognizedArguments(count, arguments.data());
}

bool run_benchmarks(int argc, char **argv, AggregateLog &log)
{
    if (!initialize_benchmarks(argc, argv,
                               {"--benchmark_enable_random_interleaving=true",
                                "--benchmark_display_aggregates_only=true"})) {
        return false;
    }
    // Entered only once the flags are accepted, so a refused command line leaves no directory
    // behind.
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
    if (!figures.ran) {
        // 21 is the width of both figure columns and the space between them.
        printf("%-48s %21s\n", caption, "did not run");
        missingRows = true;
        return;
    }
    printf("%-48s %10.*f %10.*f\n", caption, decimals, figures.median, decimals, figures.best);
}

int summary_status()
{
    if (missingRows) {
        (void)fprintf(stderr, "not every benchmark ran: see the rows that say so\n");
        return 1;
    }
    return 0;
}

// A ratio of a benchmark that did not run is no figure either, rather than 0/0.
Figures ratio(Figures numerator, Figures denominator)
{
    // Median over median and best over best, not a statistic of paired repetitions. Zeros from a
    // side that did not run may give NaN or infinity here, but ran is then false and print_row()
    // does not show them.
    return {numerator.median / denominator.median, numerator.best / denominator.best,
            numerator.ran && denominator.ran};
}

Figures scaled(Figures figures, double factor)
{
    return {figures.median * factor, figures.best * factor, figures.ran};
}
