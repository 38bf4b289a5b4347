// Prints, as JSON, what the program's time and data files are made of: the run's and the buffer's
// lengths and the record's labels, captions and units. tests/record_format_test.py compares it
// with the report's own table (python/openssl_rng_report/data/records.py): the one copy of these facts
// outside the C++.
#include <cstdio>

#include "openssl_rng.h"
#include "record_format.h"

// Every string here is ASCII letters, spaces and colons: none needs escaping in JSON.
int main()
{
    printf("{\"run_length\": %zu, \"buffer_length\": %zu, \"labels\": [\"%s\", \"%s\"], "
           "\"executed_decimals\": %d, \"lines\": [",
           RUN_LENGTH, BUFFER_LENGTH, PUBLIC_LABEL, PRIVATE_LABEL, EXECUTED_DECIMALS);
    for (int field = 0; field < RECORD_FIELDS; field++) {
        printf("%s[\"%s\", \"%s\"]", field == 0 ? "" : ", ", RECORD_LINES[field].caption,
               RECORD_LINES[field].unit);
    }
    printf("]}\n");
    return ferror(stdout) || fflush(stdout) != 0 ? 1 : 0;
}
