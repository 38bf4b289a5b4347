"""python3 -m openssl_rng_report: what scripts/report (installed: openssl_rng_report) runs."""

import sys

from openssl_rng_report import cli

if __name__ == "__main__":
    sys.exit(cli.run())
