"""report plot: the pictures it draws, and the outputs it refuses without leaving a file."""

import os

import pytest

from support import VALID, assert_one_message, run_report, time_file


def test_plot(report, scratch, capsys):
    first = time_file(scratch, "first.txt", [17000, 17100, 17600])
    second = time_file(scratch, "second.txt", [19000, 18100], label="RAND_priv_bytes:")
    for name, magic in (("plot.png", b"\x89PNG"), ("plot.svg", b"<?xml")):
        output = os.path.join(scratch, name)
        assert report.main(["plot", "--tsc-mhz", "2000", "-o", output, first, second]) == 0
        assert capsys.readouterr() == ("", "")
        with open(output, "rb") as stream:
            assert stream.read(len(magic)) == magic
    # A name is text, whatever it holds: matplotlib would read "$...$" as mathematics.
    dollars = time_file(scratch, "a$\\frac$.txt", [17000, 17100])
    assert report.main(["plot", "-o", os.path.join(scratch, "dollars.png"), dollars, first]) == 0
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("existing", [False, True])
def test_a_failed_plot_leaves_no_file(scratch, existing):
    good = time_file(scratch, "good.txt", [17000, 17100])
    bad = os.path.join(scratch, "bad.txt")
    with open(bad, "wb") as stream:
        stream.write(VALID + b"garbage\n")
    output = os.path.join(scratch, "plot.png")
    if existing:
        with open(output, "wb") as stream:
            stream.write(b"an earlier plot")
    before = sorted(os.listdir(scratch))
    result = run_report("plot", "-o", output, good, bad)
    assert (result.returncode, result.stdout) == (2, "")
    assert_one_message(result.stderr, bad, 6, 'found "garbage"')
    assert sorted(os.listdir(scratch)) == before
    if existing:
        with open(output, "rb") as stream:
            assert stream.read() == b"an earlier plot"


@pytest.mark.parametrize("output", ["plot.jpg", "plot", os.path.join("missing", "plot.png")])
def test_plot_output_that_cannot_be(report, scratch, capsys, output):
    good = time_file(scratch, "good.txt", [17000])
    output = os.path.join(scratch, output)
    assert report.main(["plot", "-o", output, good]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1 and err.startswith(f"report: {output}: ")
    assert sorted(os.listdir(scratch)) == ["good.txt"]
