// The real program, started as a user starts it, in a scratch directory. On Windows, where
// split_lines() requires CR LF line ends, the tests that need no POSIX tools run too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_rng.h"
#include "test_support.h"
#include "test_emulator.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *PROGRAM = OPENSSL_RNG_EXECUTABLE;
constexpr size_t START_BYTES = RUN_LENGTH * BUFFER_LENGTH;

// What starts an executable of this build: itself, or in a cross build the emulator that CTest
// runs the tests with (the kernel cannot start it), with the environment given to it, not to the
// emulator: an aarch64 module preloaded into qemu would only fail to load there.
std::vector<std::string> start_command(const std::string &executable,
                                       const std::vector<std::string> &environment = {})
{
#if defined(OPENSSL_RNG_EMULATOR_WORDS)
    std::vector<std::string> command = {OPENSSL_RNG_EMULATOR_WORDS};
    for (const std::string &variable : environment) {
        command.push_back("-E");
        command.push_back(variable);
    }
#else
    std::vector<std::string> command;
    if (!environment.empty()) {
        command.push_back("/usr/bin/env");
        command.insert(command.end(), environment.begin(), environment.end());
    }
#endif
    command.push_back(executable);
    return command;
}

// The tests are built with the program's flags, so this says whether the program under test runs
// with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Patterns are built on first use, inside a test, where a throw is a failure of that test.
const std::regex &closing_line()
{
    static const std::regex closingLine("Program executed in: [0-9]+\\.[0-9]{6} sec");
    return closingLine;
}

const std::vector<std::regex> &record_lines()
{
    static const std::vector<std::string> patterns = record_line_patterns();
    static const std::vector<std::regex> lines(patterns.begin(), patterns.end());
    return lines;
}

// Checks that the time file holds exactly `records` well-formed records.
void expect_records(const std::string &timeFile, size_t records)
{
    const std::vector<std::string> lines = split_lines(read_file(timeFile));
    const std::vector<std::regex> &recordLines = record_lines();
    ASSERT_EQ(lines.size(), records * recordLines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(std::regex_match(lines[i], recordLines[i % recordLines.size()]))
            << "line " << i + 1 << ": " << lines[i];
    }
}

// Exit status 0, nothing on standard error, and only the closing line on standard output.
void expect_clean_start(const ProcessResult &result)
{
    ASSERT_TRUE(result.exited) << "signal " << result.status;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> out = split_lines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(std::regex_match(out[0], closing_line())) << out[0];
}

#ifndef _WIN32
std::string require_program(const char *name, const char *package)
{
    std::string path = find_program(name);
    EXPECT_FALSE(path.empty()) << name << " is missing: apt-get install " << package;
    return path;
}
#endif

} // namespace

using Program = InScratchDirectory;

TEST_F(Program, EachStartAppendsOneRunAndLeavesEarlierBytesAlone)
{
    std::string dataBefore;
    std::string timeBefore;
    for (size_t start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        expect_clean_start(run_process(start_command(PROGRAM), directory));

        const std::string data = read_file("RAND_bytes.bin");
        const std::string time = read_file("osslRb1b.txt");
        EXPECT_EQ(data.size(), start * START_BYTES);
        expect_records("osslRb1b.txt", start);
        EXPECT_TRUE(data.compare(0, dataBefore.size(), dataBefore) == 0) << "earlier data changed";
        EXPECT_EQ(time.substr(0, timeBefore.size()), timeBefore);
        dataBefore = data;
        timeBefore = time;
    }
}

namespace {

struct FileFault {
    const char *what;
    std::function<void()> arrange;
    const char *stdoutPath; // "" to capture it
    std::vector<std::string> expectedStdout;
    size_t dataBytes;
    size_t records;
};

// A line "*N" stands for N repeats of the line after it.
std::vector<std::string> expand(const std::vector<std::string> &lines)
{
    std::vector<std::string> expanded;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i][0] == '*') {
            expanded.insert(expanded.end(), std::stoul(lines[i].substr(1)), lines[i + 1]);
            i++;
        } else {
            expanded.push_back(lines[i]);
        }
    }
    return expanded;
}

constexpr const char CLOSING[] = "Program executed in: ";

// Exit status 1, nothing on standard error, and standard output as expected; CLOSING stands for
// the closing line with any seconds.
void expect_failed_start(const ProcessResult &result, const std::vector<std::string> &lines)
{
    ASSERT_TRUE(result.exited) << "signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> expected = expand(lines);
    const std::vector<std::string> out = split_lines(result.out);
    ASSERT_EQ(out.size(), expected.size()) << result.out.substr(0, 500);
    for (size_t i = 0; i < out.size(); i++) {
        if (expected[i] == CLOSING) {
            EXPECT_TRUE(std::regex_match(out[i], closing_line())) << out[i];
        } else {
            EXPECT_EQ(out[i], expected[i]);
        }
    }
}

} // namespace

TEST_F(Program, FileFaultsAreReportedAndTheStartFails)
{
    const std::string calls = std::to_string(RUN_LENGTH);
    // clang-format off
    const FileFault faults[] = {
#ifndef _WIN32
        {"the data file on a full disk", [] { fs::create_symlink("/dev/full", "RAND_bytes.bin"); },
         "", {"*" + calls, "Problem with RAND_bytes.bin file", CLOSING}, 0, 1},
        {"the time file on a full disk", [] { fs::create_symlink("/dev/full", "osslRb1b.txt"); },
         "", {CLOSING, "Problem with osslRb1b.txt file"}, START_BYTES, 0},
#endif
        {"a directory in place of the data file", [] { fs::create_directory("RAND_bytes.bin"); },
         "", {"Problem with RAND_bytes.bin file", CLOSING}, 0, 0},
        {"a directory in place of the time file", [] { fs::create_directory("osslRb1b.txt"); }, "",
         {"Problem with osslRb1b.txt file"}, 0, 0},
#ifndef _WIN32
        {"standard output on a full disk", [] {}, "/dev/full", {}, START_BYTES, 1},
#endif
    };
    // clang-format on
    for (const FileFault &fault : faults) {
        SCOPED_TRACE(fault.what);
        fault.arrange();
        const ProcessResult result = run_process(start_command(PROGRAM), directory, fault.stdoutPath);
        expect_failed_start(result, fault.expectedStdout);
        if (fs::is_regular_file(fs::symlink_status("RAND_bytes.bin"))) {
            EXPECT_EQ(fs::file_size("RAND_bytes.bin"), fault.dataBytes);
        } else {
            EXPECT_EQ(fault.dataBytes, 0u) << "no data file";
        }
        if (fs::is_regular_file(fs::symlink_status("osslRb1b.txt"))) {
            expect_records("osslRb1b.txt", fault.records);
        } else {
            EXPECT_EQ(fault.records, 0u) << "no time file";
        }
        for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
            fs::remove_all(entry.path());
        }
    }
}

#ifndef _WIN32
TEST_F(Program, BufferThatCannotBeAllocatedStopsTheStartBeforeAnyFile)
{
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") +
                                            FAILING_BUFFER_ALLOCATION};
    if (ADDRESS_SANITIZER) {
        // The sanitizer insists on coming first among the libraries, which the preload undoes;
        // the module itself is not instrumented and hands every other allocation on to it.
        environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    const ProcessResult result = run_process(start_command(PROGRAM, environment), directory);
    expect_failed_start(result, {"Problem with random buffer"});
    EXPECT_TRUE(fs::is_empty(directory));
}

// Every failure message meets a closed pipe: the start still runs to its end, with every buffer
// appended and its record written, and its status says that standard output failed.
TEST_F(Program, ClosedStandardOutputNeverStopsTheStart)
{
    const std::string calls = std::to_string(RUN_LENGTH);
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + FAILING_GENERATOR_CALLS,
                                            "OPENSSL_RNG_FAILING_CALLS=" + calls};
    if (ADDRESS_SANITIZER) {
        environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    const ProcessResult result =
        run_process(start_command(PROGRAM, environment), directory, CLOSED_PIPE);
    ASSERT_TRUE(result.exited) << "signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fs::file_size("RAND_bytes.bin"), START_BYTES);
    expect_records("osslRb1b.txt", 1);
}

#if defined(__x86_64__)
// qemu's Nehalem model has no RDTSCP: executing it there is an illegal instruction.
TEST_F(Program, ProcessorWithoutRdtscpIsReportedNotCrashedOn)
{
    if (ADDRESS_SANITIZER) {
        // Under qemu-user the sanitizer's shadow memory is backed for real: tens of gigabytes,
        // until the kernel kills qemu. The ordinary build runs this test.
        GTEST_SKIP() << "qemu-user cannot run a program built with AddressSanitizer";
    }
    const std::string qemu = require_program("qemu-x86_64", "qemu-user");
    ASSERT_FALSE(qemu.empty());
    const ProcessResult result = run_process({qemu, "-cpu", "Nehalem", PROGRAM}, directory);
    expect_failed_start(result,
                        {"Problem with processor: no RDTSCP, RAND_bytes not measured", CLOSING});
    EXPECT_FALSE(file_exists("RAND_bytes.bin"));
    EXPECT_EQ(read_file("osslRb1b.txt"), "");
}
#elif defined(TRAPPED_PROBE_EXECUTABLE)
// A kernel may keep CNTVCT_EL0 from user code, where reading it is an illegal instruction. The
// probe build reads SCTLR_EL1 in its place, which user code can never read, so the trap is met
// under any kernel and under qemu.
TEST_F(Program, CounterThatUserCodeCannotReadIsReportedNotCrashedOn)
{
    const ProcessResult result = run_process(start_command(TRAPPED_PROBE_EXECUTABLE), directory);
    expect_failed_start(result, {"Problem with processor: CNTVCT_EL0 not readable, RAND_bytes "
                                 "not measured",
                                 CLOSING});
    EXPECT_FALSE(file_exists("RAND_bytes.bin"));
    EXPECT_EQ(read_file("osslRb1b.txt"), "");
}
#endif

// The generator's bytes, not a stale or empty buffer, reach the data file.
TEST_F(Program, DataFilePassesFipsTestsAndDoesNotCompress)
{
    const std::string rngtest = require_program("rngtest", "rng-tools5");
    const std::string gzip = require_program("gzip", "gzip");
    ASSERT_FALSE(rngtest.empty() || gzip.empty());
    ASSERT_EQ(run_process(start_command(PROGRAM), directory).status, 0);
    ASSERT_EQ(fs::file_size("RAND_bytes.bin"), START_BYTES);

    // rngtest reads its input from standard input.
    const ProcessResult fips =
        run_process({"/bin/sh", "-c", "exec " + rngtest + " < RAND_bytes.bin"}, directory);
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(fips.err, counts,
                                  std::regex("FIPS 140-2 successes: ([0-9]+)\n"
                                             "rngtest: FIPS 140-2 failures: ([0-9]+)")))
        << fips.err;
    const unsigned long successes = std::stoul(counts[1].str());
    const unsigned long failures = std::stoul(counts[2].str());
    // 16 MiB is 6,710 blocks of 20,000 bits; about 1 in 1,250 random blocks fails by chance, so
    // 5 or 6 are expected and more than 25 has a chance below one in a million.
    EXPECT_EQ(successes + failures, START_BYTES * 8 / 20000);
    EXPECT_LE(failures, 25u);

    const ProcessResult packed = run_process({gzip, "-9", "-k", "-f", "RAND_bytes.bin"}, directory);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_GE(fs::file_size("RAND_bytes.bin.gz"), START_BYTES);
}

// Starts in one directory share both files. Each opens them for appending, so every write lands
// at the end of the file as it is then; a start's record stays in the time file's stream buffer
// until the close, which writes it in one piece.
TEST_F(Program, EightStartsAtOnceEachAppendOneWholeRunAndOneWholeRecord)
{
    constexpr size_t STARTS = 8;
    const std::vector<ProcessResult> results = run_processes_together(start_command(PROGRAM), directory, STARTS);
    for (size_t start = 0; start < results.size(); start++) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        expect_clean_start(results[start]);
    }
    EXPECT_EQ(fs::file_size("RAND_bytes.bin"), STARTS * START_BYTES);
    expect_records("osslRb1b.txt", STARTS);
}
#endif
