"""The report's copy of the record's format and of the run's lengths
(python/openssl_rng_report/data/records.py) against the program's (src/record_format.h and
src/openssl_rng.h), as the program record_format prints it; and the report's writer of records
against tests/golden/osslRb1b.txt, which the program's writer made.

  record_format_test.py RECORD_FORMAT_PROGRAM    (with python/ on PYTHONPATH)
"""

import json
import os
import subprocess
import sys
import unittest

from openssl_rng_report.data import records

# The golden file and its records' values, as the report's tests read them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "report"))
from support import GOLDEN_BYTES, GOLDEN_VALUES  # noqa: E402


class RecordFormat(unittest.TestCase):
    program = ""

    def test_the_report_has_the_programs_format_and_lengths(self) -> None:
        printed = subprocess.run([self.program], capture_output=True, check=True, text=True)
        cpp = json.loads(printed.stdout)
        self.assertEqual(cpp["run_length"], records.CALLS_PER_START)
        self.assertEqual(cpp["buffer_length"], records.BYTES_PER_CALL)
        self.assertEqual(tuple(cpp["labels"]), records.LABELS)
        self.assertEqual(tuple(tuple(line) for line in cpp["lines"]), records.RECORD_FIELDS)
        self.assertEqual(cpp["executed_decimals"], records.EXECUTED_DECIMALS)

    def test_the_reports_records_are_the_programs(self) -> None:
        written = "".join(records.format_record(*values) for values in GOLDEN_VALUES)
        self.assertEqual(written.encode("ascii"), GOLDEN_BYTES.replace(b"\r\n", b"\n"))


if __name__ == "__main__":
    RecordFormat.program = sys.argv.pop(1)
    unittest.main()
