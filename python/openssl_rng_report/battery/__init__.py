"""The randomness battery: rngtest, ent and dieharder over the data file, the repeated blocks,
and the verdict of them all."""
