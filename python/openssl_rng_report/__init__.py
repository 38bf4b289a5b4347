"""Statistics over many starts of openssl_rng, read back from its time files (osslRb1b.txt).

Modules, each importing only those above it:
- files and facts: errors (the one kind of error), output (writing and reading safely),
  facts (what a start ran on), records (the time files, the run's size, TimeFiles: each file
  read once per command), runs (a run's manifest), units (ticks as ns per call and MB/s),
  data_starts, counts (counted starts);
- statistics: ranksum, estimates, results (the records' types), repeats, suites;
- presentation: render (text, markdown, JSON, CSV), arguments (the options commands share),
  facts_table (a column's facts and their warnings), page_style;
- the sets: summary (one set), comparisons (CompareRequest in, Compared out; the one place
  sets are compared), run_tables (a run's comparisons as requests), history_rows (a run's
  comparisons as the history's rows);
- the commands, each registering itself: summary, compare, sliding_windows (windows), plots
  (plot), scaling (scaling-collect, scaling), html, overhead, history, changes, facts,
  counts, randomness, export;
- commands: the top parser and main.
"""
