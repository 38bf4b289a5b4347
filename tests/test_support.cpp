/*
 * Gives the tests a private place to work, ways to capture what code prints, the expected text of
 * a record and the means to run other programs. The fixture creates a scratch root and makes a
 * subdirectory of it the current directory, so files written under relative names land there while
 * the tests' own files sit beside it. Record text and record patterns are both built from the
 * RECORD_LINES table, so they follow the same captions and units. A child process writes its
 * output to files, which are read back after it has ended. The process functions have a Windows
 * and a POSIX form, and starting several programs together exists only in the latter.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "record_format.h"

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows has no mkdtemp: the name is the process's id and the first free number.
static std::string make_scratch_directory()
{
    const fs::path parent = fs::temp_directory_path();
    const std::string stem = "openssl_rng_test." + std::to_string(GetCurrentProcessId()) + ".";
    for (unsigned int n = 0;; n++) {
        const fs::path candidate = parent / (stem + std::to_string(n));
        std::error_code failure;
        // A false return has two meanings. Without an error the name is already taken, and the
        // loop tries the next number; with an error the parent is unusable, and trying on would
        // never end.
        if (fs::create_directory(candidate, failure)) {
            return candidate.string();
        }
        if (failure) {
            return "";
        }
    }
}
#else
static std::string make_scratch_directory()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
    // then holds the name of the created directory.
    std::string pattern = (fs::temp_directory_path() / "openssl_rng_test.XXXXXX").string();
    return mkdtemp(pattern.data()) == nullptr ? "" : pattern;
}
#endif

void InScratchDirectory::SetUp()
{
    // Saved before anything can fail, because googletest calls TearDown even when the assertion
    // below ends SetUp early.
    previous = fs::current_path().string();
    root = make_scratch_directory();
    ASSERT_NE(root, "");
    // The working directory is one level below the root. Capture files named after it, such as
    // "work.out", therefore fall into the root: they don't mix with what a program leaves in
    // "work", and TearDown still removes them.
    directory = (fs::path(root) / "work").string();
    fs::create_directory(directory);
    fs::current_path(directory);
}

void InScratchDirectory::TearDown()
{
    // Leave the directory before deleting it, as Windows refuses to remove a process's current
    // directory.
    fs::current_path(previous);
    // An empty root means that SetUp could not create one, so there is nothing to delete.
    if (!root.empty()) {
        fs::remove_all(root);
    }
}

std::string InScratchDirectory::own_path(const std::string &name) const
{
    return (fs::path(root) / name).string();
}

// The status is that of the link itself, so a symbolic link with a missing target still counts as
// existing.
bool file_exists(const std::string &path)
{
    return fs::exists(fs::symlink_status(path));
}

// Binary mode keeps line ends as they are stored. A file that cannot be opened gives "", the same
// as an empty one, so a caller who needs the difference must ask file_exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // as soon as the function returns. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A final line end does not add an empty line: "a\nb\n" and "a\nb" both give two lines on POSIX.
// On Windows the second form is reported as a failure.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
        // getline sets eof when it stopped at the end of the text rather than at a line feed, so
        // this also catches an unfinished last line.
        if (line.empty() || line.back() != '\r' || in.eof()) {
            ADD_FAILURE() << "a line that does not end in CR LF: " << line.substr(0, 80);
        } else {
            line.pop_back();
        }
#endif
        lines.push_back(line);
    }
    return lines;
}

// The sink is a text stream, like standard output: on Windows the line ends written as CR LF read
// back as "\n".
std::string capture_stdout(const std::string &sinkPath, const std::function<void()> &body)
{
    // Text still buffered from before the call would otherwise be flushed into the sink and be
    // taken for the body's output.
    EXPECT_EQ(fflush(stdout), 0);
    FILE *sink = fopen(sinkPath.c_str(), "w+");
    if (sink == nullptr) {
        ADD_FAILURE() << "cannot open " << sinkPath;
        return "";
    }
    // The redirection swaps the descriptor under stdout, so output that bypasses the stdio buffer
    // is caught as well. The duplicate keeps the original destination open until it is put back.
    const int saved = dup(fileno(stdout));
    dup2(fileno(sink), fileno(stdout));
    body();
    // This must come before the descriptor is restored, or the buffered end of the body's output
    // would go to the real standard output and be missing from the result.
    EXPECT_EQ(fflush(stdout), 0);
    dup2(saved, fileno(stdout));
    close(saved);
    // Both descriptors share one file position, which the body's output has moved to the end.
    rewind(sink);
    std::string text;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, sink)) > 0;) {
        text.append(chunk, got);
    }
    EXPECT_EQ(fclose(sink), 0);
    return text;
}

std::string golden_records()
{
    std::string text = read_file(GOLDEN_RECORDS);
    // A checkout may have given the file CR LF line ends.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

namespace {

// Puts a backslash before each character special to a regular expression, so "a.b" becomes "a\.b"
// and matches just itself. In the replacement, $& stands for the matched character.
std::string escaped(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

} // namespace

std::string record(const std::string &label, const std::string &total, const std::string &median,
                   const std::string &average, const std::string &seconds)
{
    // The order must be that of RECORD_LINES, since values and captions are paired by index.
    const std::string values[RECORD_FIELDS] = {total, median, average, seconds};
    std::string text = label + "\n";
    for (int field = 0; field < RECORD_FIELDS; field++) {
        text += std::string(RECORD_LINES[field].caption) + values[field] +
                RECORD_LINES[field].unit + "\n";
    }
    return text;
}

// Returns one pattern per line, without line ends, each with exactly one capture group. Joined in
// order they number the label 1 and the fields from 2 on, so another group added here would shift
// the numbers callers use.
std::vector<std::string> record_line_patterns()
{
    std::vector<std::string> patterns = {std::string("(") + escaped(PUBLIC_LABEL) + "|" +
                                         escaped(PRIVATE_LABEL) + ")"};
    for (int field = 0; field < RECORD_FIELDS; field++) {
        // The seconds need exactly EXECUTED_DECIMALS digits after the point; the other fields are
        // whole numbers without a sign.
        const std::string value =
            field == EXECUTED_LINE
                ? std::string("([0-9]+\\.[0-9]{") + std::to_string(EXECUTED_DECIMALS) + "})"
                : "([0-9]+)";
        patterns.push_back(escaped(RECORD_LINES[field].caption) + value +
                           escaped(RECORD_LINES[field].unit));
    }
    return patterns;
}

// When the caller named the destination of standard output, out is left alone and the caller reads
// that file, if it is one.
static void collect_captures(ProcessResult &result, const std::string &outPath,
                             const std::string &errPath, bool capturesOut)
{
    if (capturesOut) {
        result.out = read_file(outPath);
    }
    result.err = read_file(errPath);
}

#ifdef _WIN32
static HANDLE open_inheritable(const std::string &path, DWORD access, DWORD creation)
{
    // The TRUE marks the handle as inheritable; without it the child could not use the handle as a
    // standard stream.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                       creation, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The arguments are quoted whole; none of them holds a quote.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &directory,
                          const std::string &stdoutPath)
{
    const std::string outPath = stdoutPath.empty() ? directory + ".out" : stdoutPath;
    const std::string errPath = directory + ".err";
    std::string commandLine;
    for (const std::string &arg : argv) {
        commandLine += (commandLine.empty() ? "\"" : " \"") + arg + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = open_inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = open_inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    PROCESS_INFORMATION child{};
    // Evaluated left to right, so no process is created unless all three streams are open. The
    // TRUE argument lets the child inherit them.
    const bool started = startup.hStdInput != INVALID_HANDLE_VALUE &&
                         startup.hStdOutput != INVALID_HANDLE_VALUE &&
                         startup.hStdError != INVALID_HANDLE_VALUE &&
                         CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, directory.c_str(), &startup, &child);
    // The child has its own copies, so the parent closes these whether or not the start succeeded.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    ProcessResult result;
    DWORD status = 0;
    if (started) {
        // The exit code is final only once the process has ended, so it is asked for after the
        // wait.
        const bool waited = WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                            GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        result.exited = waited;
        result.status = static_cast<int>(status);
    }
    collect_captures(result, outPath, errPath, stdoutPath.empty());
    return result;
}
#else
namespace {

// A pid of -1 means no process, which is also what a failed fork returns, so finish_child needs a
// single test for both.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    bool capturesOut = false;
};

// A child given a gate (a pipe whose write end only the parent keeps) waits for end of file on it
// before it starts the program.
Child start_child(const std::vector<std::string> &argv, const std::string &directory,
                  const std::string &stdoutPath, const std::string &captures,
                  const int *gate = nullptr)
{
    Child child;
    child.capturesOut = stdoutPath.empty();
    child.outPath = child.capturesOut ? captures + ".out" : stdoutPath;
    child.errPath = captures + ".err";
    child.pid = fork();
    // From here on the child must end in execv or _exit and never return into the test runner.
    // _exit also skips the exit handlers and the buffered output copied from the parent.
    if (child.pid == 0) {
        if (gate != nullptr) {
            char ignored;
            // The child inherited this write end too. While it stayed open, the read below could
            // never see end of file.
            close(gate[1]);
            if (read(gate[0], &ignored, 1) != 0) {
                _exit(127);
            }
        }
        // The program meets SIGPIPE as a user's shell leaves it, whatever the test runner does.
        (void)signal(SIGPIPE, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        int out = -1;
        if (stdoutPath == CLOSED_PIPE) {
            int ends[2];
            // With the read end closed at once, the program's first write to standard output meets
            // a broken pipe. If pipe fails, out stays -1 and is caught below.
            if (pipe(ends) == 0) {
                close(ends[0]);
                out = ends[1];
            }
        } else {
            out = open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The directory changes only after the files are opened, so relative capture paths are
        // resolved against the parent's current directory.
        if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0) {
            _exit(127);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // The extra element stays null and ends the list, as execv requires. execv does not search
        // PATH, so argv[0] must be a path, such as one from find_program.
        std::vector<char *> args(argv.size() + 1, nullptr);
        std::transform(argv.begin(), argv.end(), args.begin(),
                       [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
        execv(args[0], args.data());
        _exit(127);
    }
    return child;
}

ProcessResult finish_child(const Child &child)
{
    ProcessResult result;
    int status = 0;
    if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid) {
        return result;
    }
    result.exited = WIFEXITED(status);
    // Holds the exit code after a normal end and the signal number otherwise, so exited must be
    // looked at first.
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    collect_captures(result, child.outPath, child.errPath, child.capturesOut);
    return result;
}

} // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &directory,
                          const std::string &stdoutPath)
{
    return finish_child(start_child(argv, directory, stdoutPath, directory));
}

std::vector<ProcessResult> run_processes_together(const std::vector<std::string> &argv,
                                                  const std::string &directory, size_t count)
{
    int gate[2];
    // Close-on-exec keeps the gate's descriptors out of the programs that are started.
    if (pipe2(gate, O_CLOEXEC) != 0) {
        // Still count entries, so that the caller can index the results after a failure.
        return std::vector<ProcessResult>(count);
    }
    std::vector<Child> children;
    for (size_t i = 0; i < count; i++) {
        // Each child needs its own capture files, for example "work.0.out" and "work.1.out", or
        // they would overwrite one another.
        const std::string captures = directory + "." + std::to_string(i);
        children.push_back(start_child(argv, directory, "", captures, gate));
    }
    close(gate[0]);
    close(gate[1]); // every child reads end of file now and starts the program
    std::vector<ProcessResult> results(children.size());
    // Children are waited for in starting order, so results[i] belongs to the i-th child whichever
    // ends first. One that ended earlier keeps its status until it is collected.
    std::transform(children.begin(), children.end(), results.begin(), finish_child);
    return results;
}

// The first match in PATH order wins, as in a shell, and "" means that no directory has an
// executable of that name.
std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}
#endif
