"""python3 -m openssl_rng_matrix: what scripts/openssl-matrix runs."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
