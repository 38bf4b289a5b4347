// The time file's record, as stored files hold it: a label line, then four lines each of a
// caption, a value and a unit. The report (python/openssl_rng_report/records.py) reads these
// bytes; tests/record_format_test.py checks that its table is this one.
#ifndef RECORD_FORMAT_H
#define RECORD_FORMAT_H

struct RecordLine {
    const char *caption;
    const char *unit;
};

constexpr const char PUBLIC_LABEL[] = "RAND_bytes:";
constexpr const char PRIVATE_LABEL[] = "RAND_priv_bytes:";

// The four lines after the label, in file order, indexed by RecordField.
enum RecordField { TOTAL_LINE, MEDIAN_LINE, AVERAGE_LINE, EXECUTED_LINE, RECORD_FIELDS };
constexpr RecordLine RECORD_LINES[RECORD_FIELDS] = {
    {"TOTAL:      ", " cycles"},
    {"MEDIAN:     ", " cpucycles"},
    {"AVERAGE:    ", " cpucycles"},
    {"EXECUTED in ", " s"},
};
// EXECUTED's seconds, as printf's %f gives them.
constexpr int EXECUTED_DECIMALS = 6;

#endif
