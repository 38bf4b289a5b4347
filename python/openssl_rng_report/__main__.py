"""python3 -m openssl_rng_report: what scripts/report (installed: openssl_rng_report) runs."""

import importlib.util
import os
import sys

PACKAGES = {"numpy": "python3-numpy", "scipy": "python3-scipy", "matplotlib": "python3-matplotlib"}


def run() -> int:
    program = os.environ.get("OPENSSL_RNG_REPORT_NAME") or "report"
    # What the scripts run around every start: no statistics, so none of their packages.
    facts_only = sys.argv[1:2] in (["facts"], ["counts"])
    missing = [package for module, package in PACKAGES.items()
               if not facts_only and importlib.util.find_spec(module) is None]
    if missing:
        print(f"{program}: missing Debian packages for the report; as root: apt-get install "
              f"--no-install-recommends {' '.join(missing)}", file=sys.stderr)
        return 2
    try:
        if sys.argv[1:2] == ["counts"]:
            from openssl_rng_report import counts
            return counts.main(sys.argv[2:], program)
        if facts_only:
            from openssl_rng_report import collect
            return collect.main(sys.argv[2:], program)
        from openssl_rng_report import commands
        return commands.main(program=program)
    except MemoryError:
        print(f"{program}: out of memory, before the report could start", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{program}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:
        # Whatever went wrong, one line and the status of an error; the traceback only for a
        # developer who asks for it.
        if os.environ.get("OPENSSL_RNG_TRACEBACK") == "1":
            raise
        print(f"{program}: internal error: {type(error).__name__}: {error} "
              "(OPENSSL_RNG_TRACEBACK=1 shows where)", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(run())
