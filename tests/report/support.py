import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
REPORT = os.environ.get("OPENSSL_RNG_REPORT") or os.path.join(ROOT, "scripts", "report")
GOLDEN = os.path.join(ROOT, "tests", "golden", "osslRb1b.txt")
MAX = 2**64 - 1

with open(GOLDEN, "rb") as stream:
    GOLDEN_BYTES = stream.read()
# The golden file's records as the summary writer wrote them for fixed samples.
GOLDEN_VALUES = [
    ("RAND_bytes:", 9, 3, 3, 0.0325),
    ("RAND_priv_bytes:", MAX - 1, MAX, MAX // 2, 12.25),
    ("RAND_bytes:", 51628, 8, 50, 0.0),
]
_LINES = GOLDEN_BYTES.decode("ascii").split("\n")[:10]
_PUBLIC, _PRIVATE = _LINES[0], _LINES[5]
_NUMBERS = _LINES[1:5]


def record(median, total=None, average=None, executed=0.0325, label="RAND_bytes:", end="\n"):
    """A record as the program writes it: the golden file's lines with other numbers."""
    total = (median * 1024 + 11_000_000) % 2**64 if total is None else total
    average = total // 1024 if average is None else average
    assert label in (_PUBLIC, _PRIVATE)
    numbers = [str(total), str(median), str(average), f"{executed:f}"]
    lines = [label] + [re.sub(r"[0-9][0-9.]*", value, line, count=1)
                       for line, value in zip(_NUMBERS, numbers)]
    return "".join(line + end for line in lines)


def time_file(directory, name, medians, **fields):
    path = os.path.join(directory, name)
    with open(path, "w", newline="") as stream:
        stream.write("".join(record(int(median), **fields) for median in medians))
    return path


def run_report(*args, cwd=None, env=None, command=None):
    """scripts/report as a user runs it."""
    return subprocess.run([*(command or [REPORT]), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env=env)
