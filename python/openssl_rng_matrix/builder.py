"""libcrypto built from Debian's openssl source packages, once per machine: fetched with
`apt-get source --download-only` through the matrix's own apt state (aptsources), built shared
(for this machine) or static for 64-bit Windows (MinGW-w64), made aside and moved into place whole under a lock, so that parallel runs of any
checkout neither collide nor see half a build."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

from . import aptsources
from .locks import locked
from .messages import MatrixError, say
from .series import version_prefix

# A version that was not served is not asked for again for a day, unless apt's lists change.
UNSERVED_SECONDS = 24 * 3600


class NotServed(Exception):
    """apt lists the version, but the registry does not serve its files (yet)."""


@dataclass(frozen=True)
class Variant:
    name: str
    directory_prefix: str
    configure: tuple[str, ...]
    # The one make target the program links: upstream's build_libs would also make libssl and,
    # from 3.0 on, compile every source of libcrypto twice, once for the static library and once
    # for the shared one, which more than doubles the build for a library that is never linked.
    library: str


VARIANTS = {
    "shared": Variant("shared", "openssl-", ("./config", "shared", "no-tests"), "libcrypto.so"),
    "mingw-static": Variant("mingw-static", "mingw-openssl-", (
        "perl", "Configure", "mingw64", "--cross-compile-prefix=x86_64-w64-mingw32-", "no-shared",
        "no-tests"), "libcrypto.a"),
}


def cache_dir() -> str:
    """Once per machine as root (every checkout shares it), once per user otherwise."""
    if path := os.environ.get("OPENSSL_RNG_CACHE"):
        return path
    if os.geteuid() == 0:
        return "/var/cache/openssl_rng"
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "openssl_rng")


def build_jobs() -> str:
    """make's jobs: OPENSSL_RNG_JOBS, or the processors this process may run on (a run under
    taskset has fewer than the machine)."""
    return os.environ.get("OPENSSL_RNG_JOBS") or str(len(os.sched_getaffinity(0)) or 1)


def install_libcrypto(tree: str, prefix: str, variant: Variant) -> None:
    """What install_dev would put under PREFIX for libcrypto alone: its headers (upstream's and
    the generated ones, both in the tree of a build made in place) and the library, a shared one
    under its versioned name with the link that the linker looks for."""
    include = os.path.join(prefix, "include", "openssl")
    lib = os.path.join(prefix, "lib")
    os.makedirs(include)
    os.makedirs(lib)
    for header in glob.glob(os.path.join(tree, "include", "openssl", "*.h")):
        shutil.copy2(header, include)
    built = os.path.realpath(os.path.join(tree, variant.library))
    shutil.copy2(built, lib)
    if os.path.basename(built) != variant.library:
        os.symlink(os.path.basename(built), os.path.join(lib, variant.library))


def make_cache(path: str) -> None:
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise MatrixError(f"cannot write to {path}: {error.strerror}; run this once as root")


def lists_changed_since(path: str) -> bool:
    lists = aptsources.private_lists(cache_dir())
    try:
        return os.stat(lists).st_mtime >= os.stat(path).st_mtime
    except OSError:
        return True


def fetch(version: str) -> str:
    """The files of Debian's openssl source package VERSION, downloaded once into the cache;
    returns their directory. Raises NotServed when the registry does not serve them."""
    cache = cache_dir()
    sources = os.path.join(cache, "sources")
    make_cache(sources)
    target = os.path.join(sources, f"openssl-{version}")
    unserved = target + ".unserved"
    with locked(target + ".lock"):
        if os.path.isfile(os.path.join(target, ".fetched")):
            return target
        if (os.path.exists(unserved) and not lists_changed_since(unserved)
                and time.time() - os.stat(unserved).st_mtime < UNSERVED_SECONDS):
            raise NotServed(version)
        shutil.rmtree(target, ignore_errors=True)
        work = tempfile.mkdtemp(prefix=".fetch.", dir=sources)
        # Readable by apt's own unprivileged user, which downloads.
        os.chmod(work, 0o755)
        say(f"fetching openssl {version}")
        log = os.path.join(work, "fetch.log")
        # Not while another run updates the lists that say where the files are.
        with open(log, "wb") as stream, locked(os.path.join(cache, "apt.lock"),
                                                   aptsources.waiting(cache)):
            status = subprocess.run(
                ["apt-get", *aptsources.private_arguments(cache), "source", "-q",
                 "--download-only", "--only-source", f"openssl={version}"], cwd=work,
                stdin=subprocess.DEVNULL, stdout=stream, stderr=subprocess.STDOUT).returncode
        if status != 0:
            with open(log, encoding="utf-8", errors="replace") as stream:
                output = stream.read()
            errors = [line[3:] for line in output.splitlines() if line.startswith("E: ")]
            if errors:
                say(errors[0])
            if " 404 " in output:
                with open(unserved, "w", encoding="utf-8"):
                    pass
            shutil.rmtree(work, ignore_errors=True)
            raise NotServed(version)
        os.remove(log)
        with open(os.path.join(work, ".fetched"), "w", encoding="utf-8"):
            pass
        os.rename(work, target)
    return target


def build(variant_name: str, version: str) -> str:
    """libcrypto from Debian's openssl source package VERSION, built once into the cache with
    upstream's default configuration; returns its prefix (include/, lib/). Raises NotServed."""
    variant = VARIANTS[variant_name]
    cache = cache_dir()
    make_cache(cache)
    name = variant.directory_prefix + version
    prefix = os.path.join(cache, name)
    with locked(prefix + ".lock"):
        if os.path.isfile(os.path.join(prefix, ".built")):
            return prefix
        # Left by a build that an older script did not finish.
        shutil.rmtree(prefix, ignore_errors=True)
        source = fetch(version)
        work = tempfile.mkdtemp(prefix=f".build-{name}.", dir=cache)
        log = os.path.join(cache, f"{name}.log")
        jobs = build_jobs()
        say(f"building libcrypto {version} ({variant.name}) into {prefix}, make -j{jobs} "
            f"(log: {log})")
        started = time.monotonic()
        tree = os.path.join(work, "source")
        staging = os.path.join(work, "staging")
        steps = [
            (["dpkg-source", "--no-check", "-x", *glob.glob(os.path.join(source, "openssl_*.dsc")),
              tree], work),
            ([*variant.configure, f"--prefix={prefix}", f"--openssldir={prefix}/ssl",
              "--libdir=lib"], tree),
            (["make", f"-j{jobs}", "build_generated"], tree),
            (["make", f"-j{jobs}", variant.library], tree),
        ]
        with open(log, "wb") as stream:
            failed = any(subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stream,
                                        stderr=subprocess.STDOUT).returncode != 0
                         for command, cwd in steps)
        built = staging + prefix
        if not failed:
            try:
                install_libcrypto(tree, built, variant)
            except OSError as error:
                with open(log, "a", encoding="utf-8") as stream:
                    stream.write(f"installing into {built}: {error}\n")
                failed = True
        if failed:
            with open(log, encoding="utf-8", errors="replace") as stream:
                sys.stderr.write("\n".join(stream.read().splitlines()[-30:]) + "\n")
            shutil.rmtree(work, ignore_errors=True)
            raise MatrixError(f"the build of libcrypto {version} ({variant.name}) failed; its "
                              f"log is {log}")
        seconds = round(time.monotonic() - started)
        with open(os.path.join(built, ".built"), "w", encoding="utf-8") as stream:
            stream.write(f"libcrypto {version} ({variant.name}) built in {seconds} s with make "
                         f"-j{jobs} on {os.cpu_count()} logical processors\n")
        os.rename(built, prefix)
        shutil.rmtree(work, ignore_errors=True)
        os.remove(log)
    say(f"built libcrypto {version} ({variant.name}) in {seconds} s")
    return prefix


def newest_cached(variant_name: str, series: str) -> str | None:
    start = VARIANTS[variant_name].directory_prefix
    pattern = os.path.join(cache_dir(), start + glob.escape(version_prefix(series)) + "*", ".built")
    found = [os.path.dirname(path) for path in glob.glob(pattern)]
    found.sort(key=lambda path: aptsources.VersionKey(os.path.basename(path)[len(start):]))
    return found[-1] if found else None


def source_of(variant_name: str, prefix: str) -> str:
    """The Debian source of a build in the cache, from its directory's name (which is the full
    Debian version, 1.1.1w-0+deb11u8) and the suite whose index lists that version now; the
    version alone where no index lists it (a build used with no listed sources)."""
    version = os.path.basename(prefix)[len(VARIANTS[variant_name].directory_prefix):]
    suites = aptsources.listed_suites(version, cache_dir())
    return f"{version} from {suites[0]}" if suites else version


def build_series(variant_name: str, series: str) -> str:
    """The newest served version of SERIES, built (or found built); returns its prefix. A
    version that is listed but not served gives way to the next older one. With none listed at
    all (no deb-src entries, lists that could not be updated) the newest build of the series in
    the cache does."""
    versions = aptsources.source_versions(version_prefix(series), cache_dir())
    for version in versions:
        try:
            return build(variant_name, version)
        except NotServed:
            say(f"openssl {version} is listed but not served; trying an older one")
    if versions:
        raise MatrixError(f"no listed openssl {series} source could be fetched")
    if prefix := newest_cached(variant_name, series):
        say(f"no openssl {series} source is listed; using the build in {prefix}")
        return prefix
    raise MatrixError(f"no openssl {series} source is listed, and none is built in {cache_dir()}")
