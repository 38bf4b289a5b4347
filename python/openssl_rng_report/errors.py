"""The report's one kind of error, and argparse made to give it, apart so that modules without
numpy can use them too."""

import argparse
from typing import NoReturn


class ReportError(Exception):
    """Input or output the command cannot use: one line on standard error, exit status 2."""


class OneLineParser(argparse.ArgumentParser):
    """argparse, whose errors are the report's one line (the usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        raise ReportError(f"{self.prog.split(' ', 1)[-1]}: {message}"
                          if " " in self.prog else message)
