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


@contextlib.contextmanager
def in_directory(directory: str) -> Iterator[None]:
    """The directory as the working one, so that a run's tables and warnings name its files as
    its manifest does (their heading names the run). An error raised there is one line with no
    heading: it names its files with the directory, as seen from where the command started,
    since the runs of a history all have an openssl-3.0.22.txt."""
    started = os.getcwd()
    with contextlib.chdir(directory):
        try:
            yield
        except ReportError as error:
            raise ReportError(named_from(str(error), directory, started)) from None


def named_from(message: str, directory: str, started: str) -> str:
    """The message with each of the directory's files that it names by its bare name (the
    working directory is still that directory) named under the directory."""
    try:
        names = sorted(os.listdir(os.curdir), key=len, reverse=True)
    except OSError:
        return message
    if not names:
        return message
    shown = os.path.relpath(os.path.abspath(directory), started)
    if shown.split(os.sep, 1)[0] == os.pardir:
        shown = os.path.abspath(directory)
    # A name stands alone: at the start, or after a space, a comma or a parenthesis, and
    # before a colon (its line), a space, a comma, a parenthesis or the end.
    pattern = re.compile(r"(?<![^\s,(])(" + "|".join(map(re.escape, names)) + r")(?=[:\s,)]|$)")
    return pattern.sub(lambda match: os.path.join(shown, match[1]), message)
