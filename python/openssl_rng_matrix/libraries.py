"""The libraries of a run: each a dataclass from what the command line names, built (or found)
and named by the version it reports of itself, and the program built against each, checked to
load that very library."""

import hashlib
import os
import platform
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from . import builder
from .messages import MatrixError, quietly, say, shell_helper
from .series import SERIES, series_of

PROGRAM = "openssl_rng"
# The same source with LFENCE stamps in place of CPUID's.
TWIN = "openssl_rng_lfence"
PROGRAMS = {"cpuid": PROGRAM, "lfence": TWIN}
# bench/ (the scaling benchmark among them) builds on x86-64 only: elsewhere (aarch64) a build
# has the program and its tests, which is all that a benchmark run starts.
BENCHMARKS = platform.machine() in ("x86_64", "AMD64", "amd64")


@dataclass(frozen=True)
class Library:
    """One library of the matrix. label: its series, or an --openssl-root build's name; prefix:
    where its include/ and lib/ are (None: the system's own); build: the program's build
    directory against it; version: what the library reports of itself; name: what its files
    are called; source: the Debian source it was built from, its full version and the suite
    that listed it ("1.1.1w-0+deb11u8 from bullseye-security"), None for an --openssl-root
    build: a build without a suite's security fixes reports the same version as one with."""
    label: str
    kind: str
    prefix: str | None
    build: str
    version: str
    name: str
    source: str | None = None

    def binary(self, fence: str) -> str:
        return os.path.join(self.build, PROGRAMS[fence])


def loaded_libcrypto(binary: str) -> str | None:
    """The libcrypto that the loader gives BINARY, in this environment (LD_LIBRARY_PATH
    included)."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    for line in result.stdout.splitlines():
        words = line.split()
        if words and words[0].startswith("libcrypto.so") and len(words) > 2:
            return words[2]
    return None


def cmake_libcrypto(build: str) -> str | None:
    """The libcrypto that CMake found for a build directory."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as stream:
            for line in stream:
                if line.startswith("OPENSSL_CRYPTO_LIBRARY:FILEPATH="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def same_file(first: str | None, second: str | None) -> bool:
    return bool(first and second) and os.path.realpath(str(first)) == os.path.realpath(str(second))


def under(path: str | None, prefix: str) -> bool:
    return bool(path) and os.path.realpath(str(path)).startswith(os.path.realpath(prefix) + "/")


def library_directory(prefix: str) -> str | None:
    """lib/, or lib64/ where upstream's Configure puts it on x86-64."""
    for candidate in ("lib", "lib64"):
        if os.path.exists(os.path.join(prefix, candidate, "libcrypto.so")):
            return os.path.join(prefix, candidate)
    return None


def reported_version(root: str, prefix: str | None, what: str) -> str:
    """The version that the libcrypto at PREFIX (the system's with None) reports of itself
    (OpenSSL_version), from tools/libcrypto_version built against its headers and linked with its
    library. Raises a MatrixError of status 2, one line, when they make no usable libcrypto."""
    def unusable(reason: str) -> MatrixError:
        return MatrixError(f"{what} holds no usable libcrypto: {reason}", 2)
    arguments = []
    libdir = None
    if prefix is not None:
        if not os.path.isfile(os.path.join(prefix, "include", "openssl", "crypto.h")):
            raise unusable("no include/openssl/crypto.h")
        libdir = library_directory(prefix)
        if libdir is None:
            raise unusable("no shared lib/libcrypto.so")
        arguments = [f"-DOPENSSL_ROOT_DIR={prefix}", "-DOPENSSL_USE_STATIC_LIBS=FALSE"]
    scratch = tempfile.mkdtemp(prefix="openssl-matrix-version.")
    try:
        log = os.path.join(scratch, "log")
        binary = os.path.join(scratch, "libcrypto_version")
        with open(log, "wb") as stream:
            built = all(subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stream,
                                       stderr=subprocess.STDOUT).returncode == 0 for command in (
                ["cmake", "-S", os.path.join(root, "tools", "libcrypto_version"), "-B", scratch,
                 "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", *arguments],
                ["cmake", "--build", scratch]))
        if not built:
            with open(log, encoding="utf-8", errors="replace") as text:
                found = re.search(r"(error|undefined reference|Could NOT find).*", text.read())
            raise unusable(found[0] if found else f"the version probe does not build ({log})")
        if prefix is not None and not under(cmake_libcrypto(scratch), prefix):
            raise unusable(f"CMake found {cmake_libcrypto(scratch)} instead")
        result = subprocess.run([binary], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise unusable((result.stdout + result.stderr).strip())
        if libdir is not None:
            loaded = loaded_libcrypto(binary)
            if not loaded or os.path.realpath(os.path.dirname(loaded)) != os.path.realpath(libdir):
                raise unusable(f"a program linked with it loads {loaded or 'none'}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # "OpenSSL 3.5.7 1 Jul 2025": a name of letters, digits and . + ~ - only.
    words = result.stdout.split()
    return re.sub(r"[^A-Za-z0-9.+~-]", "-", words[1] if len(words) > 1 else "unknown")


def system_version() -> str:
    """Debian's version of the system's libssl-dev, the machine's own architecture's: where
    another is added (arm64, for the cross build), dpkg-query of the bare name gives each
    architecture's version, one after the other."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL).stdout.strip()
    package = f"libssl-dev:{arch}" if arch else "libssl-dev"
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0 or not result.stdout:
        raise MatrixError(f"{package} is not installed")
    return result.stdout


def system_suite(package: str) -> str | None:
    """The suite that lists the installed version of PACKAGE, as the system's own apt says;
    None where only dpkg's status lists it or apt cannot say."""
    result = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    return policy_suite(result.stdout) if result.returncode == 0 else None


def policy_suite(text: str) -> str | None:
    """The suite of the first index that apt-cache policy lists under the installed version
    (the line marked ***), not dpkg's status; None where there is none."""
    lines = text.splitlines()
    marked = next((n for n, line in enumerate(lines) if line.lstrip().startswith("***")), None)
    if marked is None:
        return None
    for line in lines[marked + 1:]:
        words = line.split()
        # "500 http://deb.debian.org/debian bookworm-security/main amd64 Packages"
        if len(words) < 3 or not words[0].isdigit():
            break
        if words[1] != "/var/lib/dpkg/status":
            return words[2].rsplit("/", 1)[0]
    return None


def system_source(version: str) -> str:
    """The system library's Debian source: libssl-dev's version and the suite it came from."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL).stdout.strip()
    suite = system_suite(f"libssl-dev:{arch}" if arch else "libssl-dev")
    return f"{version} from {suite}" if suite else version


def unique_name(version: str, taken: list[str]) -> str:
    """VERSION, with -2, -3, ... when another library of the run has that name already."""
    name, n = version, 1
    while name in taken:
        n += 1
        name = f"{version}-{n}"
    return name


def resolve(root: str, series_list: list[str], roots: list[str], baseline: str | None,
            compare: bool) -> tuple[list[Library], int | None]:
    """The libraries of a run and the baseline's index among them (None for test, where
    nothing is compared). Every --openssl-root is checked first, before anything is built; a
    baseline series that the run does not name is added first where the run compares."""
    root_versions: list[str] = []
    bad = []
    for directory in roots:
        try:
            root_versions.append(reported_version(root, os.path.realpath(directory),
                                                  f"--openssl-root {directory}"))
        except MatrixError as error:
            say(str(error))
            bad.append(directory)
    if bad:
        raise MatrixError("", 2)
    version = system_version()
    system_series = series_of(version)
    baseline = baseline or system_series
    if baseline in SERIES:
        if compare and baseline not in series_list:
            series_list = [baseline, *series_list]
    elif not any(baseline == directory or re.fullmatch(re.escape(found) + r"(-[0-9]+)?", baseline)
                 for directory, found in zip(roots, root_versions)):
        raise MatrixError(f"--baseline {baseline} is neither a series ({' '.join(SERIES)}) nor "
                          "an --openssl-root build", 2)
    needed = [series for series in series_list if series != system_series]
    if needed:
        from .aptsources import sources_ready
        sources_ready(needed, builder.cache_dir(),
                      built=lambda series: builder.newest_cached("shared", series))
    libraries: list[Library] = []
    names: list[str] = []
    for series in series_list:
        if series == system_series:
            prefix, build = None, os.path.join(root, "build", f"openssl-{version}")
            source = system_source(version)
        else:
            prefix = builder.build_series("shared", series)
            build = os.path.join(root, "build", os.path.basename(prefix))
            source = builder.source_of("shared", prefix)
        try:
            found = reported_version(root, prefix, series)
        except MatrixError as error:
            raise MatrixError(f"{series}: the library in {prefix or 'the system'} does not work: "
                              f"{error}") from None
        names.append(found)
        libraries.append(Library(series, "series", prefix, build, found, found, source))
    for directory, found in zip(roots, root_versions):
        prefix = os.path.realpath(directory)
        name = unique_name(found, names)
        say(f"--openssl-root {directory}: OpenSSL {found}, named {name}")
        names.append(name)
        digest = hashlib.sha256((prefix + "\n").encode()).hexdigest()[:12]
        libraries.append(Library(name, "root", prefix,
                                 os.path.join(root, "build", f"openssl-root-{digest}"), found,
                                 name))
    if not compare:
        return libraries, None
    for index, library in enumerate(libraries):
        if baseline == library.label or (library.kind == "root" and library.prefix
                                         == os.path.realpath(baseline)):
            return libraries, index
    raise MatrixError(f"--baseline {baseline} names none of this run's libraries "
                      f"({' '.join(library.label for library in libraries)})", 2)


def build_program(root: str, library: Library) -> None:
    """Builds the program, its twin, its tests and the benchmarks against the library, and makes
    sure that what the matrix runs loads that very library."""
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    where = f" in {library.prefix}" if library.prefix else ""
    say(f"{library.label}: openssl {library.version}{where}, build directory {library.build}")
    cache = os.path.join(library.build, "CMakeCache.txt")
    # CMake keeps the library it found first: a build directory configured for the same version
    # elsewhere (another cache) starts afresh.
    if library.prefix and os.path.exists(cache) and not under(cmake_libcrypto(library.build),
                                                              library.prefix):
        os.remove(cache)
    arguments = [f"-DOPENSSL_ROOT_DIR={library.prefix}"] if library.prefix else []
    if not BENCHMARKS:
        arguments.append("-DOPENSSL_RNG_BENCH=OFF")
    if not quietly(library.build + ".configure.log",
                   ["cmake", "--preset", "matrix", "-B", library.build, *arguments], cwd=root):
        raise MatrixError(f"{library.label}: CMake could not configure the build")
    if not quietly(library.build + ".build.log", ["cmake", "--build", library.build]):
        raise MatrixError(f"{library.label}: the build failed")
    found = cmake_libcrypto(library.build)
    if library.prefix and not under(found, library.prefix):
        raise MatrixError(f"{library.label}: CMake found {found}, not the libcrypto in "
                          f"{library.prefix}")
    # CMake puts the library's directory in the binaries' run path; LD_LIBRARY_PATH could still
    # win over it, so this asks the loader itself, in this environment.
    binaries = [library.binary("cpuid"), *([rand_scaling(library)] if BENCHMARKS else [])]
    # The twin, and the helper that the counts run at each request size.
    for optional in (library.binary("lfence"), os.path.join(library.build, "bench", "rand_calls")):
        if os.path.exists(optional):
            binaries.append(optional)
    loads = []
    for binary in binaries:
        loaded = loaded_libcrypto(binary)
        if not same_file(loaded, found):
            raise MatrixError(f"{library.label}: {os.path.basename(binary)} loads "
                              f"{loaded or 'no libcrypto'}, not {found}")
        loads.append(str(loaded))
    # The file the loader names, as the facts' libcrypto_path does; CMake's is the link that
    # the linker took (libcrypto.so, of the -dev package), which no program loads.
    say(f"{library.label}: {', '.join(map(os.path.basename, binaries))} load "
        f"{', '.join(dict.fromkeys(loads))}")


def run_tests(root: str, library: Library) -> None:
    """Every test of the build, through the install helpers' CTest runner (which CI's
    OPENSSL_RNG_REPEAT drives); the check of the docs' links is the same whatever the library:
    the ordinary build runs it."""
    say(f"{library.label}: running every test")
    if not shell_helper(root, "run_tests_quietly", library.build, "-E", "^docs_links$",
                        to_stderr=True):
        raise MatrixError(f"{library.label}: tests failed")


def rand_scaling(library: Library) -> str:
    return os.path.join(library.build, "bench", "rand_scaling")


def check_scaling(library: Library) -> None:
    """A fraction of a second of the scaling benchmark, on one size and two thread counts (one
    where there is only one processor), and a few calls of bench/rand_calls, so that both keep
    working with every library; none where bench/ is not built."""
    if not BENCHMARKS:
        return
    benchmark = rand_scaling(library)
    name_filter = "--benchmark_filter=^RAND_bytes/bytes:32/real_time(/threads:2)?$"
    listed = subprocess.run([benchmark, "--benchmark_list_tests", name_filter],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL)
    expected = len(listed.stdout.splitlines())
    result = subprocess.run([benchmark, name_filter, "--benchmark_min_time=0.01",
                             "--benchmark_repetitions=1"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    output = result.stdout + result.stderr
    ran = sum(line.startswith("RAND_bytes/bytes:32/") for line in output.splitlines())
    if result.returncode != 0 or "ERROR OCCURRED" in output or expected < 1 or ran != expected:
        raise MatrixError(f"{library.label}: the scaling benchmark does not run:\n{output}")
    # And the helper that the counts run, a few calls natively: a count under valgrind takes
    # seconds, and this run may count nothing.
    calls = os.path.join(library.build, "bench", "rand_calls")
    called = subprocess.run([calls, "32", "4"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if called.returncode != 0:
        raise MatrixError(f"{library.label}: bench/rand_calls does not run (status "
                          f"{called.returncode}): {(called.stdout + called.stderr).strip()}")
