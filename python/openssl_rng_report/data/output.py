"""Where every -o (and scaling's --plot) goes: the one writer of the report's output files.

A regular file, or a link to one, is replaced whole: the new content is written to a temporary
file beside the link's final target and renamed over that target, so that a reader finds the
old content or the new, a link stays a link, and a stop leaves no half. A character device
(/dev/null, a terminal), a FIFO or a descriptor (/dev/stdout, /dev/fd/N) is written through,
as a shell's redirection would: renaming over them would put a plain file where the device or
the link was. An output that is one of the command's inputs is refused before anything is
written: replacing a run's run.json or time file would lose the measurement.
"""

import errno
import io
import os
import re
import stat
import tempfile
from collections.abc import Callable
from typing import IO, Any

from .errors import ReportError

# /dev/stdout, /dev/fd/N and /proc/self/fd/N are links in a process's descriptor table: their
# targets (pipe:[1234], a deleted file) are no path to rename over.
DESCRIPTORS = re.compile(r"/proc/[^/]+/fd")
# As the kernel's own limit of links followed in one lookup.
MOST_LINKS = 40

# The (device, inode) of every regular file this command has read: the files no output may
# replace. Bounded by the files named, never by their size.
_inputs: set[tuple[int, int]] = set()


def reading(stream: IO[Any]) -> None:
    """Notes a file the command reads, by its open stream: whatever name or link it was opened
    by, the same file is the same device and inode."""
    try:
        found = os.fstat(stream.fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        return
    if stat.S_ISREG(found.st_mode):
        _inputs.add((found.st_dev, found.st_ino))


def forget_inputs() -> None:
    """A new command reads anew (the tests run many in one process)."""
    _inputs.clear()


def resolved(path: str) -> tuple[str, bool]:
    """The file that path names once every link is followed, and whether a link on the way is a
    process's descriptor (written through, never resolved further)."""
    current = path if os.path.isabs(path) else os.path.join(os.getcwd(), path)
    for _ in range(MOST_LINKS):
        directory, name = os.path.split(current)
        if name in ("", ".", ".."):
            raise ReportError(f"{path}: is a directory: expected a file to write")
        if not os.path.islink(current):
            return os.path.join(os.path.realpath(directory), name), False
        if DESCRIPTORS.fullmatch(os.path.realpath(directory)):
            return current, True
        current = os.path.join(directory, os.readlink(current))
    raise ReportError(f"{path}: cannot write: too many levels of symbolic links")


def target(path: str) -> tuple[str, os.stat_result | None, bool]:
    """Where path's output goes, what is there now (None for nothing), and whether it is
    written through; ReportError, one line, for what no output can go to."""
    where, descriptor = resolved(path)
    try:
        found: os.stat_result | None = os.stat(where)
    except FileNotFoundError:
        found = None
    except OSError as error:
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None
    if found is None:
        if descriptor:
            raise ReportError(f"{path}: cannot write: the descriptor it names is not open")
        if not os.path.isdir(os.path.dirname(where)):
            # As open() would say it, for its directory.
            raise ReportError(f"{path}: cannot write: {os.strerror(errno.ENOENT)}")
        return where, None, False
    if stat.S_ISDIR(found.st_mode):
        raise ReportError(f"{path}: is a directory: expected a file to write")
    through = descriptor or stat.S_ISCHR(found.st_mode) or stat.S_ISFIFO(found.st_mode)
    if not through and not stat.S_ISREG(found.st_mode):
        raise ReportError(f"{path}: expected a file, a character device or a FIFO to write, "
                          "found a block device or a socket")
    return where, found, through


def check_output(path: str) -> None:
    """What can be known of an output before the work: a directory, or a path whose directory
    does not exist, fails now rather than after every run is read."""
    target(path)


def write_output(path: str, write: Callable[[IO[bytes]], object]) -> None:
    """Calls write(stream) for the output path, as the module's docstring says."""
    where, found, through = target(path)
    if found is not None and (found.st_dev, found.st_ino) in _inputs:
        raise ReportError(f"{path}: is one of the files this command reads: not written over")
    if through:
        write_through(path, where, write)
    else:
        replace_whole(path, where, found, write)


def write_through(path: str, where: str, write: Callable[[IO[bytes]], object]) -> None:
    # Appending, as >> would, keeps what a shell's > or >> on the descriptor meant; a device or
    # FIFO ignores it. Made whole first: a FIFO's reader gets all of it or, stopped, nothing.
    data = io.BytesIO()
    write(data)
    try:
        descriptor = os.open(where, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data.getbuffer())
    except OSError as error:
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None


def replace_whole(path: str, where: str, found: os.stat_result | None,
                  write: Callable[[IO[bytes]], object]) -> None:
    directory, name = os.path.split(where)
    try:
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.",
                                                 suffix=".tmp")
    except OSError as error:
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None
    try:
        with os.fdopen(descriptor, "wb") as stream:
            write(stream)
        # mkstemp makes the file private: a new file gets the mode of any file the user makes,
        # a replaced one keeps its own.
        if found is None:
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
        else:
            os.chmod(temporary, stat.S_IMODE(found.st_mode) & 0o777)
        os.replace(temporary, where)
    except OSError as error:
        os.unlink(temporary)
        raise ReportError(f"{path}: cannot write: {error.strerror or error}") from None
    except BaseException:
        os.unlink(temporary)
        raise


def printable(value: Any) -> Any:
    """A JSON-ready value whose every string is valid text: a file name's bytes that are not
    UTF-8 (Python holds them as lone surrogates, which strict JSON and CSV readers refuse, and
    which no page can hold) written out as \\xff, as the facts write a library's path."""
    if isinstance(value, str):
        if value.isascii():
            return value
        try:
            return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        except UnicodeEncodeError:
            # A surrogate that stands for no byte (\\ud800 in a manifest's JSON): its code.
            return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {printable(key): printable(item) for key, item in value.items()}
    if isinstance(value, list) or type(value) is tuple:
        return type(value)(printable(item) for item in value)
    return value
