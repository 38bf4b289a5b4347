// Whole runs against the stand-in generator: what reaches standard output, the data file and the
// time file, and the run's result.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generator_double.h"
#include "openssl_rng.h"
#include "test_support.h"

namespace {

using Run = int (*)(FILE *, BYTE *);

// Lists the indices in ascending order, which expected_stdout relies on because it writes the
// failure lines in list order.
std::vector<int> all_calls()
{
    std::vector<int> calls(RUN_LENGTH);
    std::iota(calls.begin(), calls.end(), 0);
    return calls;
}

// One run and what it must leave behind. failingCalls holds zero-based call indices in ascending
// order. It programs the generator double and also drives both expected_data and expected_stdout,
// so the three cannot disagree about which calls fail.
struct RunCase {
    const char *what;
    Run run;
    GeneratorDouble generator;
    std::vector<int> failingCalls;
    const char *dataFile;
    const char *label;
    const char *failureLine; // printf format for one failed call
};

bool contains(const std::vector<int> &values, int value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Every buffer that reaches the data file, in call order: a failed call leaves the buffer as the
// previous call (or the caller, before the first call) left it.
std::string expected_data(const RunCase &c, const std::string &initialBuffer)
{
    // With call 0 failing, the first block is the initial buffer and the second is the pattern of
    // call 1. With call 1023 failing, the last block repeats that of call 1022. The length is the
    // same whatever fails.
    std::string data;
    std::string buffer = initialBuffer;
    for (int call = 0; call < static_cast<int>(RUN_LENGTH); call++) {
        if (!contains(c.failingCalls, call)) {
            const std::vector<unsigned char> bytes =
                generator_double_pattern(c.generator, call, BUFFER_LENGTH);
            buffer.assign(bytes.begin(), bytes.end());
        }
        data += buffer;
    }
    return data;
}

std::string expected_stdout(const RunCase &c)
{
    std::string text;
    for (int call : c.failingCalls) {
        // The longest line the cases produce, the private generator's with a four-digit index, is
        // 38 characters, so 64 bytes hold it with its terminator.
        char line[64];
        EXPECT_GT(snprintf(line, sizeof line, c.failureLine, call), 0);
        text += line;
    }
    return text;
}

} // namespace

using BenchmarkRun = InScratchDirectory;

TEST_F(BenchmarkRun, FailuresAreReportedAndEveryBufferIsStillStored)
{
    // clang-format off
    const RunCase cases[] = {
        {"no failure", rand_bytes_API, PUBLIC_GENERATOR, {}, "RAND_bytes.bin", "RAND_bytes:",
         "RAND_bytes Failed--> %d. cycle\n"},
        {"the first call fails", rand_bytes_API, PUBLIC_GENERATOR, {0}, "RAND_bytes.bin",
         "RAND_bytes:", "RAND_bytes Failed--> %d. cycle\n"},
        {"the last call fails", rand_bytes_API, PUBLIC_GENERATOR, {1023}, "RAND_bytes.bin",
         "RAND_bytes:", "RAND_bytes Failed--> %d. cycle\n"},
        {"every call fails", rand_bytes_API, PUBLIC_GENERATOR, all_calls(), "RAND_bytes.bin",
         "RAND_bytes:", "RAND_bytes Failed--> %d. cycle\n"},
        {"the private generator", rand_priv_bytes_API, PRIVATE_GENERATOR, {}, "RAND_priv_bytes.bin",
         "RAND_priv_bytes:", "RAND_priv_bytes Failed--> %d. cycle\n"},
        {"the private generator fails twice", rand_priv_bytes_API, PRIVATE_GENERATOR, {0, 512},
         "RAND_priv_bytes.bin", "RAND_priv_bytes:", "RAND_priv_bytes Failed--> %d. cycle\n"},
    };
    // clang-format on
    std::string recordLines;
    for (const std::string &line : record_line_patterns()) {
        recordLines += line + "\n";
    }
    // The line patterns are joined into one expression for a single complete record. regex_match
    // has to consume the whole text, so a second record or a stray byte in the time file fails the
    // test.
    const std::regex recordPattern(recordLines);
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.what);
        generator_double_reset(c.failingCalls);
        // The fill shows up in the data file when the first call fails, since nothing has
        // overwritten it by then.
        const std::string initialBuffer(BUFFER_LENGTH, '\xEE');
        std::vector<BYTE> buffer(initialBuffer.begin(), initialBuffer.end());
        // The file lives outside the working directory, and "w+" empties what the previous case
        // wrote, so each case reads back just its own record.
        FILE *timeFile = fopen(own_path("osslRb1b.txt").c_str(), "w+");
        ASSERT_NE(timeFile, nullptr);

        // Neither expected result is -1, so a run that never assigned its result cannot pass.
        int result = -1;
        const std::string printed =
            capture_stdout(own_path("stdout"), [&] { result = c.run(timeFile, buffer.data()); });

        // The result tells whether there was a failure, not how many: one failed call and 1024
        // failed calls both give 1.
        EXPECT_EQ(result, c.failingCalls.empty() ? 0 : 1);
        EXPECT_EQ(printed, expected_stdout(c));
        const GeneratorDouble other =
            c.generator == PUBLIC_GENERATOR ? PRIVATE_GENERATOR : PUBLIC_GENERATOR;
        // Failed calls count as well, which proves that the run carries on after a failure instead
        // of stopping early.
        EXPECT_EQ(generator_double_calls(c.generator), static_cast<int>(RUN_LENGTH));
        EXPECT_EQ(generator_double_calls(other), 0);

        const std::string data = read_file(c.dataFile);
        EXPECT_EQ(data.size(), RUN_LENGTH * BUFFER_LENGTH);
        // Compared through EXPECT_TRUE so that a mismatch does not print both binary strings in
        // full. The size check before it gives a readable hint.
        EXPECT_TRUE(data == expected_data(c, initialBuffer)) << "the data file differs";
        const char *otherFile =
            c.generator == PUBLIC_GENERATOR ? "RAND_priv_bytes.bin" : "RAND_bytes.bin";
        EXPECT_FALSE(file_exists(otherFile));

        // A stream opened for update needs a repositioning call between writing and reading. This
        // one also flushes the record.
        rewind(timeFile);
        std::string text;
        for (int ch; (ch = fgetc(timeFile)) != EOF;) {
            text.push_back(static_cast<char>(ch));
        }
        EXPECT_EQ(fclose(timeFile), 0);
        std::smatch fields;
        // Fatal on a mismatch because the lines below index the captures: 1 is the label, 2 the
        // total, 3 the median and 4 the average. The captures point into text, which must outlive
        // them.
        ASSERT_TRUE(std::regex_match(text, fields, recordPattern)) << text;
        EXPECT_EQ(fields[1].str(), c.label);
        const uint64_t total = std::stoull(fields[2].str());
        EXPECT_GT(std::stoull(fields[3].str()), 0u) << "every call takes some ticks";
        // Integer division, so the expected average drops its fraction.
        EXPECT_EQ(std::stoull(fields[4].str()), total / RUN_LENGTH);

        // The next case must start without this file. Otherwise the first private case would find
        // RAND_bytes.bin left by the case before it and fail its check that the other file is
        // absent.
        EXPECT_EQ(std::remove(c.dataFile), 0);
    }
}
