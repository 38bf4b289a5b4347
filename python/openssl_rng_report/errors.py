"""The report's one kind of error, apart so that modules without numpy can raise it too."""


class ReportError(Exception):
    """Input or output the command cannot use: one line on standard error, exit status 2."""
