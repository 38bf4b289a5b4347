"""The counter's ticks as time: the one conversion of a MEDIAN (ticks per call) to nanoseconds
per call and MB/s, beside the one place a start's rate is taken from (facts.start_rate). Every
command's ns per call, its table's, its history's, its export's and its picture's, is this."""

from typing import overload

import numpy as np

from .records import BYTES_PER_CALL


@overload
def ticks_to_ns(ticks: float, rate_mhz: float) -> float: ...
@overload
def ticks_to_ns(ticks: np.ndarray, rate_mhz: float) -> np.ndarray: ...


def ticks_to_ns(ticks: float | np.ndarray, rate_mhz: float) -> float | np.ndarray:
    """Counter ticks as nanoseconds at the counter's rate in MHz."""
    return ticks / rate_mhz * 1e3


def ns_per_call(median_ticks: float, rate_mhz: float) -> float:
    """A MEDIAN (the ticks of one call of BYTES_PER_CALL bytes) as nanoseconds per call."""
    return float(ticks_to_ns(float(median_ticks), rate_mhz))


def mb_per_s(ns: float) -> float | None:
    """The bytes of one call in ns as MB/s (10^6 bytes); None for a call of no time."""
    return BYTES_PER_CALL / ns * 1e3 if ns else None
