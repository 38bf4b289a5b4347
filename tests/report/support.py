import os
import subprocess

REPORT = os.environ.get("OPENSSL_RNG_REPORT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "report")


def run_report(*args, cwd=None):
    """scripts/report as a user runs it: through its first line's interpreter."""
    return subprocess.run([REPORT, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def record(median, total=None, average=None, executed=0.0325, label="RAND_bytes:", end="\n"):
    """A record as the program writes it."""
    total = (median * 1024 + 11_000_000) % 2**64 if total is None else total
    average = total // 1024 if average is None else average
    lines = [label, f"TOTAL:      {total} cycles", f"MEDIAN:     {median} cpucycles",
             f"AVERAGE:    {average} cpucycles", f"EXECUTED in {executed:f} s"]
    return "".join(line + end for line in lines)


def time_file(directory, name, medians, **fields):
    path = os.path.join(directory, name)
    with open(path, "w", newline="") as stream:
        stream.write("".join(record(median, **fields) for median in medians))
    return path
