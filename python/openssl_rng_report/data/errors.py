"""The report's one kind of error, and argparse made to give it, apart so that modules without
numpy can use them too."""

import argparse
import contextlib
import os
import re
from collections.abc import Iterator
from typing import NoReturn


class ReportError(Exception):
    """Input or output the command cannot use: one line on standard error, exit status 2."""

    status = 2


class OneLineParser(argparse.ArgumentParser):
    """argparse, whose errors are the report's one line (the usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        raise ReportError(f"{self.prog.split(' ', 1)[-1]}: {message}"
                          if " " in self.prog else message)


def read_at(directory: str) -> str:
    """Where the files of a run's directory are read from: the directory as seen from the
    working one, or its whole path where that leads up out of it. An error of reading names
    the file so, as the user can find it; the tables name it by its name in the directory."""
    if not directory:
        return ""
    shown = os.path.relpath(os.path.abspath(directory), os.getcwd())
    return os.path.abspath(directory) if shown.split(os.sep, 1)[0] == os.pardir else shown


@contextlib.contextmanager
def named_under(directory: str) -> Iterator[None]:
    """Errors of a run's tables, which name its files by their names in its directory (their
    heading names the run), named under the directory as seen from the working one: one line
    with no heading, and the runs of a history all have an openssl-3.0.22.txt."""
    if not directory:
        yield
        return
    try:
        yield
    except ReportError as error:
        raise ReportError(named_from(str(error), directory)) from None


def named_from(message: str, directory: str) -> str:
    """The message with each of the directory's files that it names by its bare name named
    under the directory."""
    try:
        names = sorted(os.listdir(directory), key=len, reverse=True)
    except OSError:
        return message
    if not names:
        return message
    shown = read_at(directory)
    # A name stands alone: at the start, or after a space, a comma or a parenthesis, and
    # before a colon (its line), a space, a comma, a parenthesis or the end.
    pattern = re.compile(r"(?<![^\s,(])(" + "|".join(map(re.escape, names)) + r")(?=[:\s,)]|$)")
    return pattern.sub(lambda match: os.path.join(shown, match[1]), message)
