// The summary record and its statistics, checked byte for byte on a time file of the test's own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_rng.h"
#include "test_support.h"

namespace {

// Samples near this value make sums wrap modulo 2^64, for example MAX + 0 + 7 gives 6.
constexpr uint64_t MAX = UINT64_MAX;

// Reads from the start whatever the current position, and flushes pending writes on the way. The
// stream stays open at its end, and the caller closes it.
std::string read_stream(FILE *stream)
{
    rewind(stream);
    std::string text;
    for (int c; (c = fgetc(stream)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// one_to(4, true) gives 4, 3, 2, 1, an input that the writer has to sort completely. The
// unreversed list is what it should look like afterwards.
std::vector<uint64_t> one_to(uint64_t last, bool reversed)
{
    std::vector<uint64_t> values(last);
    std::iota(values.begin(), values.end(), 1);
    if (reversed) {
        std::reverse(values.begin(), values.end());
    }
    return values;
}

// The samples before and after are kept apart because the writer sorts the caller's array in
// place, and that side effect is checked too. expectedRecord must begin with the label's line,
// since the test takes the label from there.
struct SummaryCase {
    const char *what;
    std::vector<uint64_t> samples;
    double seconds;
    std::string expectedRecord;
    std::vector<uint64_t> expectedSamplesAfter;
    std::string expectedStdout;
};

} // namespace

using SummaryRecord = InScratchDirectory;

// For 10, 1, 7, 100 the total is 118, the sorted middle pair 7 and 10 gives 17 / 2 = 8, and the
// average is 118 / 4 = 29. A total of 0 makes the average the last sample instead, so two samples
// of 2^63, whose sum wraps to 0, average 2^63. The case beyond int guards the sort: 4294967296 - 1
// narrowed to a 32-bit int would be -1 and order the pair wrongly. For MAX - 1 and MAX - 3 the
// total wraps to 2^64 - 6 while the median stays exact at 2^64 - 3.
TEST_F(SummaryRecord, StatisticsAndFormat)
{
    // clang-format off
    const SummaryCase cases[] = {
        {"even count: the middle pair 7 and 10 gives 8", {10, 1, 7, 100}, 0.5,
         record("RAND_bytes:", "118", "8", "29", "0.500000"), {1, 7, 10, 100}, ""},
        {"the average truncates", {1, 2}, 0.0, record("RAND_bytes:", "3", "1", "1", "0.000000"),
         {1, 2}, ""},
        {"one sample", {42}, 1.0, record("RAND_bytes:", "42", "42", "42", "1.000000"), {42},
         "Not enought values for median\n"},
        {"all zeros fall back to the last sample", {0, 0, 0}, 2.0,
         record("RAND_bytes:", "0", "0", "0", "2.000000"), {0, 0, 0}, ""},
        {"odd count, sorted in place", {5, 1, 3}, 0.1234567,
         record("RAND_bytes:", "9", "3", "3", "0.123457"), {1, 3, 5}, ""},
        {"identical samples", {9, 9, 9, 9}, 3.25, record("RAND_bytes:", "36", "9", "9", "3.250000"),
         {9, 9, 9, 9}, ""},
        {"a difference beyond int is ordered by comparison", {4294967296, 1, 5}, 0.75,
         record("RAND_bytes:", "4294967302", "5", "1431655767", "0.750000"), {1, 5, 4294967296},
         ""},
        {"the largest value sorts last and the total wraps", {MAX, 0, 7}, 0.25,
         record("RAND_bytes:", "6", "7", "2", "0.250000"), {0, 7, MAX}, ""},
        {"a total that wraps to 0 falls back to the last sample", {1ULL << 63, 1ULL << 63}, 0.5,
         record("RAND_bytes:", "0", "9223372036854775808", "9223372036854775808", "0.500000"),
         {1ULL << 63, 1ULL << 63}, ""},
        {"a middle pair near 2^64 does not wrap", {MAX - 1, MAX - 3}, 0.5,
         record("RAND_bytes:", "18446744073709551610", "18446744073709551613",
                "9223372036854775805", "0.500000"),
         {MAX - 3, MAX - 1}, ""},
        // 1 to n, n even: a total of n(n + 1) / 2, and both the median of the middle pair and the
        // average truncate to n / 2.
        {"a run's samples", one_to(RUN_LENGTH, true), 0.040218,
         record("RAND_bytes:", std::to_string(RUN_LENGTH * (RUN_LENGTH + 1) / 2),
                std::to_string(RUN_LENGTH / 2), std::to_string(RUN_LENGTH / 2), "0.040218"),
         one_to(RUN_LENGTH, false), ""},
        {"the private generator's label", {3, 4}, 12.0,
         record("RAND_priv_bytes:", "7", "3", "3", "12.000000"), {3, 4}, ""},
        {"an empty list gives zeros", {}, 0.0, record("RAND_bytes:", "0", "0", "0", "0.000000"), {},
         "Not enought values for median\n"},
    };
    // clang-format on
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Everything before the first line end, so the label passed in and the one expected back
        // come from the same text.
        const std::string label = c.expectedRecord.substr(0, c.expectedRecord.find('\n'));
        // The cases are const, so the writer gets a copy it may reorder.
        std::vector<uint64_t> samples = c.samples;
        FILE *timeFile = fopen(own_path("osslRb1b.txt").c_str(), "w+");
        ASSERT_NE(timeFile, nullptr);
        const std::string printed = capture_stdout(own_path("stdout"), [&] {
            store_Time_Data(label.c_str(), samples.data(), samples.size(), timeFile, c.seconds);
        });
        EXPECT_EQ(read_stream(timeFile), c.expectedRecord);
        EXPECT_EQ(samples, c.expectedSamplesAfter);
        EXPECT_EQ(printed, c.expectedStdout);
        EXPECT_EQ(fclose(timeFile), 0);
    }
}

// The records of tests/golden/osslRb1b.txt, which the report's tests read too, are what the
// writer makes of their samples.
TEST_F(SummaryRecord, GoldenRecordsAreWhatTheWriterWrites)
{
    // The list is 511 ones, then 7 and 10, then 511 hundreds. The middle pair sits at indices 511
    // and 512, so the median is 17 / 2 = 8, while the total of 51628 gives an average of 50.
    // Median and average therefore differ, and mixing them up would show.
    constexpr uint64_t ONES_7_10_HUNDREDS = 1024;
    std::vector<uint64_t> run(ONES_7_10_HUNDREDS / 2 - 1, 1);
    run.push_back(7);
    run.push_back(10);
    run.resize(ONES_7_10_HUNDREDS, 100);
    // Left non-const because the writer sorts each list in place. The order of the entries must be
    // that of the records in the golden file, as the whole text is compared at once. In the second
    // entry the total wraps to 2^64 - 2 while the median stays at MAX.
    struct {
        const char *label;
        std::vector<uint64_t> samples;
        double seconds;
    } golden[] = {
        {"RAND_bytes:", {5, 1, 3}, 0.0325},
        {"RAND_priv_bytes:", {MAX, MAX}, 12.25},
        {"RAND_bytes:", run, 0.0},
    };
    FILE *timeFile = fopen(own_path("osslRb1b.txt").c_str(), "w+");
    ASSERT_NE(timeFile, nullptr);
    for (auto &g : golden) {
        store_Time_Data(g.label, g.samples.data(), g.samples.size(), timeFile, g.seconds);
    }
    EXPECT_EQ(read_stream(timeFile), golden_records());
    EXPECT_EQ(fclose(timeFile), 0);
}

TEST_F(SummaryRecord, RecordsFollowOneAnotherWithNothingBetween)
{
    // Append mode puts each write at the end of the file. The fixture's directory is new for each
    // test, so the file starts empty.
    FILE *timeFile = fopen(own_path("osslRb1b.txt").c_str(), "a+");
    ASSERT_NE(timeFile, nullptr);
    uint64_t first[] = {2, 4};
    uint64_t second[] = {6, 8, 10};
    store_Time_Data("RAND_bytes:", first, std::size(first), timeFile, 1.0);
    store_Time_Data("RAND_priv_bytes:", second, std::size(second), timeFile, 2.0);
    // The lists differ in length, label and every statistic, so a value carried over from the
    // first record into the second would be noticed.
    EXPECT_EQ(read_stream(timeFile), record("RAND_bytes:", "6", "3", "3", "1.000000") +
                                         record("RAND_priv_bytes:", "24", "8", "8", "2.000000"));
    EXPECT_EQ(fclose(timeFile), 0);
}

TEST_F(SummaryRecord, TimeFileInErrorStateIsReportedOncePerSample)
{
    // Writes to a stream opened for reading fail, which provokes the error without a full disk or
    // special permissions.
    FILE *readOnly = fopen(NULL_DEVICE, "r");
    ASSERT_NE(readOnly, nullptr);
    uint64_t samples[] = {3, 1, 2};
    const std::string printed = capture_stdout(own_path("stdout"), [&] {
        store_Time_Data("RAND_bytes:", samples, std::size(samples), readOnly, 1.0);
    });
    EXPECT_EQ(printed, "Problem with RAND_bytes: file\n"
                       "Problem with RAND_bytes: file\n"
                       "Problem with RAND_bytes: file\n");
    // The record is still attempted, so the median has sorted the list.
    EXPECT_EQ(samples[0], 1u);
    // The input was 3, 1, 2, so 1 in front and 3 at the back can only come from the sort.
    EXPECT_EQ(samples[2], 3u);
    // The record's bytes never left the stream's buffer, so the close may fail as well (it does on
    // Windows).
    (void)fclose(readOnly);
}
