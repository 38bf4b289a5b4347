"""Statistics over many starts of openssl_rng, read back from its time files (osslRb1b.txt).

Modules: records (the time files), estimates (the statistics), render (tables and formats),
plots (pictures), scaling (the runs of openssl-matrix scaling), commands (the command line).
"""
