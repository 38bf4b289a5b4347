"""Statistics over many starts of openssl_rng, read back from its time files (osslRb1b.txt).

Modules: records (the time files), estimates (the statistics), render (tables and formats),
plots (pictures), scaling (the runs of openssl-matrix scaling), facts (the facts' schema and
files) and collect (the facts learnt from the machine), runs (run.json's model), progress (the
progress line), commands (the command line's parser) and cli (the one main of every command).
"""
