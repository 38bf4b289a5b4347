"""Statistics over many starts of openssl_rng, read back from its time files (osslRb1b.txt).

Modules, each importing only those above it:
- files and facts: errors (the one kind of error), output (writing and reading safely),
  progress (the one-line progress display), facts (the facts' schema and files), collect (the
  facts learnt from the machine, and the facts command), records (the time files, the run's
  size, TimeFiles: each file read once per command), runs (run.json's model), units (ticks as ns per call and MB/s),
  data_starts, counts (counted starts), instructions (a set's counts compared and followed);
- statistics: ranksum, estimates, results (the records' types), repeats, suites;
- presentation: render (text, markdown, JSON, CSV), arguments (the options commands share),
  facts_table (a column's facts and their warnings), page_style;
- the sets: summary (one set), comparisons (CompareRequest in, Compared out; the one place
  sets are compared), run_tables (a run's comparisons as requests), history_rows (a run's
  comparisons as the history's rows);
- the commands, each registering itself: summary, compare, sliding_windows (windows), plots
  (plot), scaling (scaling-collect, scaling), html, overhead, history, changes, facts,
  counts, randomness, export;
- commands: the top parser; cli: the one main of every command, which loads the statistics
  only for the commands that need them.
"""
