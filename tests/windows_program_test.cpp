// The real program on Windows, started as a user starts it, in a scratch directory: text there
// ends every line in CR LF, and the data file is binary.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *PROGRAM = OPENSSL_RNG_EXECUTABLE;
constexpr size_t START_BYTES = 16777216;

const std::regex closingLine("Program executed in: [0-9]+\\.[0-9]{6} sec");
const std::regex recordLines[] = {
    std::regex("RAND_bytes:"),
    std::regex("TOTAL:      [0-9]+ cycles"),
    std::regex("MEDIAN:     [0-9]+ cpucycles"),
    std::regex("AVERAGE:    [0-9]+ cpucycles"),
    std::regex("EXECUTED in [0-9]+\\.[0-9]{6} s"),
};

// The lines of text written in text mode: each must end in CR LF, and no CR or LF may stand alone.
std::vector<std::string> crlf_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no CR LF after: " << text.substr(begin, 80);
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos)
            << "a bare CR or LF in: " << lines.back();
        begin = end + 2;
    }
    return lines;
}

void expect_records(const std::string &timeFile, size_t records)
{
    const std::vector<std::string> lines = crlf_lines(read_file(timeFile));
    ASSERT_EQ(lines.size(), records * std::size(recordLines));
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(std::regex_match(lines[i], recordLines[i % std::size(recordLines)]))
            << "line " << i + 1 << ": " << lines[i];
    }
}

} // namespace

using WindowsProgram = InScratchDirectory;

// Random data holds every byte value; had the data file been text, each LF would have gained a
// CR and the size would be off.
TEST_F(WindowsProgram, EachStartAppendsOneBinaryRunAndOneCrLfRecord)
{
    std::string dataBefore;
    std::string timeBefore;
    for (size_t start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        const ProcessResult result = run_process({PROGRAM}, directory);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> out = crlf_lines(result.out);
        ASSERT_EQ(out.size(), 1u) << result.out;
        EXPECT_TRUE(std::regex_match(out[0], closingLine)) << out[0];

        const std::string data = read_file("RAND_bytes.bin");
        const std::string time = read_file("osslRb1b.txt");
        EXPECT_EQ(data.size(), start * START_BYTES);
        for (const char byte : {'\x0A', '\x0D', '\x1A'}) {
            EXPECT_NE(
                std::count(data.begin() + static_cast<long>(dataBefore.size()), data.end(), byte),
                0)
                << "no byte " << static_cast<int>(byte) << " in this start's data";
        }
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
    const char *directoryInPlaceOf;
    std::vector<std::string> expectedStdout; // "" stands for the closing line with any seconds
};

} // namespace

TEST_F(WindowsProgram, FileThatCannotBeOpenedFailsTheStart)
{
    // clang-format off
    const FileFault faults[] = {
        {"a directory in place of the data file", "RAND_bytes.bin",
         {"Problem with RAND_bytes.bin file", ""}},
        {"a directory in place of the time file", "osslRb1b.txt",
         {"Problem with osslRb1b.txt file"}},
    };
    // clang-format on
    for (const FileFault &fault : faults) {
        SCOPED_TRACE(fault.what);
        fs::create_directory(fault.directoryInPlaceOf);
        const ProcessResult result = run_process({PROGRAM}, directory);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> out = crlf_lines(result.out);
        ASSERT_EQ(out.size(), fault.expectedStdout.size()) << result.out;
        for (size_t i = 0; i < out.size(); i++) {
            if (fault.expectedStdout[i].empty()) {
                EXPECT_TRUE(std::regex_match(out[i], closingLine)) << out[i];
            } else {
                EXPECT_EQ(out[i], fault.expectedStdout[i]);
            }
        }
        // Nothing was measured, so nothing was written.
        EXPECT_FALSE(fs::is_regular_file("RAND_bytes.bin"));
        if (fs::is_regular_file("osslRb1b.txt")) {
            EXPECT_EQ(read_file("osslRb1b.txt"), "");
        }
        for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
            fs::remove_all(entry.path());
        }
    }
}
