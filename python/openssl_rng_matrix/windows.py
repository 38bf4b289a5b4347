"""scripts/windows-check: the program and its tests cross-built with MinGW-w64 against a static
libcrypto built from Debian's own OpenSSL 3.0 source package, the tests run through CTest under
Wine. Every stage says when it starts and how long it took."""

import os
import subprocess
import sys
import time
from collections.abc import Callable

from . import builder
from .locks import locked
from .messages import NAME, MatrixError, exit_status, quietly, say, shell_helper

SERIES = "3.0"


def stage(name: str, work: Callable[[], None]) -> None:
    started = time.monotonic()
    print(f"== {NAME}: {name}", flush=True)
    work()
    print(f"== {NAME}: {name} passed in {round(time.monotonic() - started)} s", flush=True)


def main() -> int:
    root = os.environ.get("OPENSSL_RNG_ROOT") or os.getcwd()
    build = os.path.join(root, "build", "windows")
    toolchain = os.path.join(root, "cmake", "x86_64-w64-mingw32.cmake")
    googletest = os.path.join(build, "googletest")
    program = os.path.join(build, "program")
    os.makedirs(build, exist_ok=True)
    # A Wine of this checkout's own, quiet, without the .NET and HTML engines that a fresh
    # prefix would otherwise offer to install.
    os.environ.update(WINEPREFIX=os.path.join(build, "wine"), WINEDEBUG="-all",
                      WINEDLLOVERRIDES="mscoree,mshtml=")
    openssl: list[str] = []

    def openssl_for_mingw() -> None:
        from .aptsources import sources_ready
        sources_ready([SERIES], builder.cache_dir(),
                      built=lambda series: builder.newest_cached("mingw-static", series))
        openssl.append(builder.build_series("mingw-static", SERIES))
        say(f"libcrypto for MinGW: {openssl[0]}")

    def googletest_for_mingw() -> None:
        if os.path.isfile(os.path.join(googletest, "lib", "libgtest.a")):
            return
        log = os.path.join(build, "googletest.log")
        if not (quietly(log, ["cmake", "-S", "/usr/src/googletest", "-B",
                              os.path.join(build, "googletest-build"), "-G", "Ninja",
                              f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=Release",
                              "-DBUILD_GMOCK=OFF", f"-DCMAKE_INSTALL_PREFIX={googletest}"])
                and quietly(log, ["cmake", "--build", os.path.join(build, "googletest-build"),
                                  "--target", "install"])):
            raise MatrixError("GoogleTest does not build for MinGW")

    def wine_prefix() -> None:
        if subprocess.run(["wine", "wineboot", "--init"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise MatrixError(f"wineboot could not make the Wine prefix {os.environ['WINEPREFIX']}")

    def cross_build() -> None:
        if not (quietly(os.path.join(build, "program.configure.log"),
                        ["cmake", "--preset", "windows", "-B", program,
                         f"-DCMAKE_FIND_ROOT_PATH={openssl[0]};{googletest}"], cwd=root)
                and quietly(os.path.join(build, "program.build.log"),
                            ["cmake", "--build", program])):
            raise MatrixError("the cross-build failed")

    def tests_under_wine() -> None:
        if not shell_helper(root, "run_tests", program):
            raise MatrixError("tests failed under Wine")

    def check() -> None:
        stage("OpenSSL for MinGW", openssl_for_mingw)
        stage("GoogleTest for MinGW", googletest_for_mingw)
        stage("Wine prefix", wine_prefix)
        stage("cross-build", cross_build)
        stage("tests under Wine", tests_under_wine)

    # One check at a time in a checkout: two would build into one directory, and the first to
    # end would kill the other's Wine server with its own. A second check waits.
    with locked(build + ".lock", f"waiting for another windows-check of {root}"):
        try:
            return exit_status(check)
        finally:
            # Whatever happens, no Wine server outlives the check.
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main())
