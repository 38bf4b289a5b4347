"""Statistics over many starts of openssl_rng, read back from its time files (osslRb1b.txt).

Folders and modules, each importing only those below it (bench/report_imports lists them):
- stats/: ranksum and estimates (the exact tests and their intervals), segments (the search for
  changes in level), results (the result types every format reads);
- data/: errors (the one kind of error), output (writing and reading safely), progress (the one
  progress line), facts (the facts' schema and files), collect (the facts learnt from the
  machine, and the facts command), records (the time files, the run's size, TimeFiles: each file
  read once per command), runs (run.json's model), units (ticks as ns per call and MB/s),
  data_starts, counts (counted starts), instructions (a set's counts compared and followed);
- present/: render (text, markdown, JSON, CSV), arguments (the options commands share),
  facts_table (a column's facts and their warnings), plots (pictures, and the plot command),
  page_style;
- battery/: suites, repeats and randomness (the randomness battery and its command);
- the sets: summary (one set), comparisons (CompareRequest in, Compared out; the one place sets
  are compared), run_tables (a run's comparisons as requests), history_rows (a run's comparisons
  as the history's rows);
- the commands, each registering itself: summary, compare, sliding_windows (windows), scaling
  (scaling-collect, scaling), html, overhead, history, changes, export;
- commands: the top parser; cli: the one main of every command, which loads the statistics only
  for the commands that need them.
"""
