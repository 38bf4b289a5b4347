"""What the commands print: tables as text or markdown, and their figures as JSON or CSV."""

import csv
import io
import json
from collections.abc import Mapping, Sequence
from typing import Any

from ..data.output import printable
from ..stats.results import INTERVAL_FIELDS, Interval

FORMATS = ("text", "markdown", "json", "csv")


class Table:
    """What the text and markdown formats show: rows of cells, the first one the header, and
    notes printed below, and another table (the facts) printed above it."""

    def __init__(self, rows: list[list[str]], notes: Sequence[str] = (),
                 above: "Table | None" = None) -> None:
        self.rows = rows
        self.notes = list(notes)
        self.above = above


def render_text(table: Table) -> str:
    if table.above is not None:
        return render_text(table.above) + "\n" + render_text(Table(table.rows, table.notes))
    widths = [max(len(row[column]) for row in table.rows) for column in range(len(table.rows[0]))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
             for row in table.rows]
    if table.notes:
        lines += [""] + table.notes
    return "\n".join(lines) + "\n"


def render_markdown(table: Table) -> str:
    if table.above is not None:
        return render_markdown(table.above) + "\n" + render_markdown(Table(table.rows, table.notes))

    def line(cells: Sequence[str]) -> str:
        return "| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |"
    lines = [line(table.rows[0]), "|" + "---|" * len(table.rows[0])]
    lines += [line(row) for row in table.rows[1:]]
    if table.notes:
        lines += [""] + table.notes
    return "\n".join(lines) + "\n"


def flatten(record: Mapping[str, Any], prefix: str = "") -> dict[str, Any]:
    """One CSV row of a JSON-ready dict: nested dicts by prefixed keys, an interval [low, high]
    (an Interval, whatever its key) as KEY_low and KEY_high, a list of files joined by commas, true and false as JSON has them."""
    row: dict[str, Any] = {}
    for key, value in record.items():
        name = prefix + key
        if isinstance(value, dict):
            row.update(flatten(value, name + "_"))
        elif isinstance(value, Interval) or (value is None and key in INTERVAL_FIELDS):
            row[name + "_low"], row[name + "_high"] = value if value else ("", "")
        elif isinstance(value, list):
            row[name] = ",".join(map(str, value))
        elif isinstance(value, bool):
            row[name] = "true" if value else "false"
        else:
            row[name] = "" if value is None else value
    return row


def render_csv(records: Sequence[Mapping[str, Any]]) -> str:
    rows = [flatten(record) for record in records]
    columns = list(dict.fromkeys(key for row in rows for key in row))
    out = io.StringIO()
    writer = csv.DictWriter(out, columns, lineterminator="\n", restval="")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def render(output_format: str, records: Any, table: Table | None) -> str:
    if output_format in ("json", "csv"):
        records = printable(records)
    if output_format == "json":
        return json.dumps(records, indent=2, allow_nan=False) + "\n"
    if output_format == "csv":
        return render_csv(records)
    if table is None:
        raise ValueError(f"{output_format}: a format of tables, given no table")
    if output_format == "markdown":
        return render_markdown(table)
    return render_text(table)


def number(value: float | None, decimals: int = 0) -> str:
    if value is None:
        return "-"
    if decimals == 0 and value != round(value):
        decimals = 1
    return f"{value:.{decimals}f}"


def interval(pair: Sequence[float] | None, decimals: int = 0,
             open_ends: Mapping[str, bool] | None = None) -> str:
    """An interval as "LOW to HIGH", an open end marked as the side it is open on: ">0.990 to
    1.010" holds values above 0.990, "0.990 to <1.000" values below 1.000."""
    if pair is None:
        return "-"
    ends = open_ends or {}
    return f"{'>' if ends.get('low') else ''}{number(pair[0], decimals)} to " \
        f"{'<' if ends.get('high') else ''}{number(pair[1], decimals)}"


def ratio_interval(result: Mapping[str, Any]) -> str:
    """A comparison's interval of the ratio, as the tables and the page show it."""
    return interval(result["ratio_ci"], 3, result.get("ratio_ci_open"))


def p_value(value: float | None, bound: bool = False) -> str:
    """A p-value; one that is only an upper bound (below the smallest the report states) as
    "< BOUND", never as 0."""
    if value is None:
        return "-"
    return f"< {value:.0e}" if bound else f"{value:.2g}"


def tested_p_value(result: Mapping[str, Any]) -> str:
    """A comparison's p-value as compare and the page show it: the bound where it is one, and
    whether it came from an exact distribution or the normal approximation."""
    exact = result["exact"]
    return p_value(result["p_value"], bool(result.get("p_value_bound"))) + (
        "" if exact is None else " (exact)" if exact else " (normal)")
