"""The statistics: the exact rank tests and their intervals, the search for changes in level,
and the result types every format reads."""
