// The time file's record, as stored files hold it: a label line, then four lines each of a
// caption, a value and a unit. The report (python/openssl_rng_report/data/records.py) reads these
// bytes; tests/record_format_test.py checks that its table is this one.
//
// The captions and units are macros so that the writer's format stays one string literal, which
// the compiler checks against its arguments; everything else reads them through RECORD_LINES.
#ifndef RECORD_FORMAT_H
#define RECORD_FORMAT_H

#define RECORD_TOTAL_CAPTION "TOTAL:      "
#define RECORD_TOTAL_UNIT " cycles"
#define RECORD_MEDIAN_CAPTION "MEDIAN:     "
#define RECORD_MEDIAN_UNIT " cpucycles"
#define RECORD_AVERAGE_CAPTION "AVERAGE:    "
#define RECORD_AVERAGE_UNIT " cpucycles"
#define RECORD_EXECUTED_CAPTION "EXECUTED in "
#define RECORD_EXECUTED_UNIT " s"

// Lines 2 to 5 in one write: total, median, average (%llu), seconds (%f, six decimals).
#define RECORD_RESULTS_FORMAT                                                                      \
    RECORD_TOTAL_CAPTION "%llu" RECORD_TOTAL_UNIT "\n" RECORD_MEDIAN_CAPTION                       \
                         "%llu" RECORD_MEDIAN_UNIT "\n" RECORD_AVERAGE_CAPTION                     \
                         "%llu" RECORD_AVERAGE_UNIT "\n" RECORD_EXECUTED_CAPTION                   \
                         "%f" RECORD_EXECUTED_UNIT "\n"

struct RecordLine {
    const char *caption;
    const char *unit;
};

constexpr const char PUBLIC_LABEL[] = "RAND_bytes:";
constexpr const char PRIVATE_LABEL[] = "RAND_priv_bytes:";

// The four lines after the label, in file order, indexed by RecordField.
enum RecordField { TOTAL_LINE, MEDIAN_LINE, AVERAGE_LINE, EXECUTED_LINE, RECORD_FIELDS };
constexpr RecordLine RECORD_LINES[RECORD_FIELDS] = {
    {RECORD_TOTAL_CAPTION, RECORD_TOTAL_UNIT},
    {RECORD_MEDIAN_CAPTION, RECORD_MEDIAN_UNIT},
    {RECORD_AVERAGE_CAPTION, RECORD_AVERAGE_UNIT},
    {RECORD_EXECUTED_CAPTION, RECORD_EXECUTED_UNIT},
};
// EXECUTED's seconds, as printf's %f gives them.
constexpr int EXECUTED_DECIMALS = 6;

#endif
