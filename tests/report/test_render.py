"""The formats of summary and compare: CSV and markdown beside the text tables."""

import csv
import io

from support import time_file


def test_formats(report, scratch, capsys):
    path = time_file(scratch, "times.txt", [17000, 17100, 17200, 17300, 17400, 17500])
    assert report.main(["summary", "--format", "csv", path]) == 0
    [row] = csv.DictReader(io.StringIO(capsys.readouterr().out))
    assert (row["label"], row["starts"], row["median_ci_low"], row["median_ci_high"]) == \
        ("RAND_bytes:", "6", "17000", "17500")
    assert report.main(["summary", "--format", "markdown", path]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["|  | RAND_bytes: |", "|---|---|", "| starts | 6 |"]
    assert "| 95% interval | 17000 to 17500 |" in lines
    assert report.main(["compare", "--format", "csv", path, path]) == 0
    [row] = csv.DictReader(io.StringIO(capsys.readouterr().out))
    assert (row["baseline_files"], row["contender_median"], row["ratio"], row["verdict"]) == \
        (path, "17250", "1.0", "inconclusive")
