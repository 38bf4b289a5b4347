// What the tests share: a scratch directory to run in, file and stdout capture, and child
// processes.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Each test gets a scratch root of its own, created under a unique name and removed with
// everything in it when the test ends. The test works in `directory`, which starts empty and is
// where a program under test writes its files; the test's own files (captured output, a time file
// it reads back) go beside it in the same root, so they never show among the program's files.
// Nothing a test writes lies outside its root, so tests can run in parallel in any order.
class InScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A path in the scratch root, outside `directory`.
    std::string own_path(const std::string &name) const;
    std::string directory;

private:
    std::string root;
    std::string previous;
};

bool file_exists(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// The lines of a text, without their line ends; on Windows every line must end in CR LF.
std::vector<std::string> split_lines(const std::string &text);

// Everything that body writes to standard output, at the level of the file descriptor, caught in
// the file sinkPath.
std::string capture_stdout(const std::string &sinkPath, const std::function<void()> &body);

// tests/golden/osslRb1b.txt: records that the summary writer made from fixed samples, which the
// report's tests read too.
std::string golden_records();
// A record with these values, in the format of src/record_format.h.
std::string record(const std::string &label, const std::string &total, const std::string &median,
                   const std::string &average, const std::string &seconds);
// The record's lines as patterns: the label's line matches either label, a value line any number
// printed as the program prints it (digits, or digits with EXECUTED's count of decimals).
std::vector<std::string> record_line_patterns();

struct ProcessResult {
    bool exited = false; // false: ended by a signal
    int status = -1;     // the exit status, or the signal
    std::string out;
    std::string err;
};

// Runs argv in directory with no standard input. Standard output and standard error are caught
// in files beside directory (directory + ".out" and ".err"). stdoutPath, if given, replaces the
// capture of standard output (for example "/dev/full"). On Windows there are no signals: exited is
// true once the process has ended, and status is its exit code.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &directory,
                          const std::string &stdoutPath = "");

#ifndef _WIN32
// Forks count copies of argv in directory, lets them all start the program at the same moment and
// waits for every one; results in fork order.
std::vector<ProcessResult> run_processes_together(const std::vector<std::string> &argv,
                                                  const std::string &directory, size_t count);

// Given to run_process as stdoutPath: standard output is a pipe whose reader has gone already,
// as when `| head -n 1` has read its line.
constexpr const char CLOSED_PIPE[] = "|a closed pipe|";

// The full path of a program on PATH, or "" if there is none.
std::string find_program(const std::string &name);
#endif

// A file that opens for reading and takes no writes.
#ifdef _WIN32
constexpr const char NULL_DEVICE[] = "NUL";
#else
constexpr const char NULL_DEVICE[] = "/dev/null";
#endif

#endif
