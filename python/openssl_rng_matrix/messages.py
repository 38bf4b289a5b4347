"""Messages and quiet commands: every line a script says starts with its name."""

import os
import subprocess
import sys
from collections.abc import Callable, Mapping, Sequence

NAME = os.environ.get("OPENSSL_RNG_MATRIX_NAME", "openssl-matrix")


class MatrixError(Exception):
    """A failure that ends the script with one line (already said or given here) and a status:
    1 for a failure of the work, 2 for a wrong command line or a library that cannot be used."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def shell_helper(root: str, function: str, *arguments: str, to_stderr: bool = False) -> bool:
    """Runs one of scripts/lib.sh's install and CTest helpers (the one place they are written),
    its messages under this script's name; True when it succeeded."""
    command = ["bash", "-c", '. "$0" && "$@"', os.path.join(root, "scripts", "lib.sh"), function,
               *arguments]
    return subprocess.run(command, stdin=subprocess.DEVNULL,
                          env={**os.environ, "SCRIPT_NAME": NAME},
                          stdout=sys.stderr if to_stderr else None).returncode == 0


def exit_status(work: Callable[[], None]) -> int:
    """Runs a script's work: 0, or its failure's status with one line."""
    try:
        work()
    except MatrixError as error:
        if str(error):
            say(str(error))
        return error.status
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except Exception as error:
        return internal_error(error)
    return 0


def internal_error(error: BaseException) -> int:
    """One line for a failure the script did not foresee, status 2; with OPENSSL_RNG_TRACEBACK=1
    in the environment the traceback instead, for a developer."""
    if os.environ.get("OPENSSL_RNG_TRACEBACK") == "1":
        raise error
    if isinstance(error, OSError) and error.strerror:
        where = f" {error.filename}" if error.filename else ""
        say(f"cannot go on:{where}: {error.strerror} (OPENSSL_RNG_TRACEBACK=1 shows where)")
    else:
        say(f"internal error: {type(error).__name__}: {error} (OPENSSL_RNG_TRACEBACK=1 shows "
            "where)")
    return 2


def say(message: str) -> None:
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)


def quietly(log: str, command: Sequence[str], cwd: str | None = None,
            env: Mapping[str, str] | None = None) -> bool:
    """Runs COMMAND with its output in LOG, which is shown only if it fails."""
    with open(log, "wb") as stream:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stream,
                                stderr=subprocess.STDOUT, cwd=cwd,
                                env=None if env is None else dict(env)).returncode
    if status != 0:
        with open(log, "rb") as stream:
            sys.stderr.buffer.write(stream.read())
        sys.stderr.flush()
    return status == 0
