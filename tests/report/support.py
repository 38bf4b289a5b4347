import os
import subprocess

from openssl_rng_report.data.records import CALLS_PER_START, LABELS, format_record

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


def record(median, total=None, average=None, executed=0.0325, label="RAND_bytes:", end="\n"):
    """A record as the program writes it, with the report's own writer of the format."""
    total = (median * CALLS_PER_START + 11_000_000) % 2**64 if total is None else total
    average = total // CALLS_PER_START if average is None else average
    assert label in LABELS
    return format_record(label, total, median, average, executed).replace("\n", end)


# One well-formed record, as bytes.
VALID = record(17290, total=28841792, average=28165, executed=0.03257).encode()


def time_file(directory, name, medians, **fields):
    path = os.path.join(directory, name)
    with open(path, "w", newline="") as stream:
        stream.write("".join(record(int(median), **fields) for median in medians))
    return path


def run_report(*args, cwd=None, env=None, command=None):
    """scripts/report as a user runs it."""
    return subprocess.run([*(command or [REPORT]), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env=env)


def one_line(err, program="report"):
    """A failure as a user sees it: one line under the program's name, no usage, no traceback."""
    assert err.count("\n") == 1 and err.startswith(f"{program}: "), err
    assert "usage:" not in err and "Traceback" not in err


def assert_one_message(err, path, line, part):
    """One line naming the file, the line and what was wrong."""
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith(f"report: {path}:{line}: expected "), err
    assert part in err
