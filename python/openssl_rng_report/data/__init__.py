"""Files and facts: the time files, run.json, the facts of each start and their collection, the
counted starts, the units of a run; the one kind of error and the one progress line. Nothing here
imports the statistics or the presentation."""
