"""The libcrypto builder's choices that need no registry: the fallback over served versions,
the cache's newest build when none is listed, and locks released however a block is left."""

import fcntl
import os

import pytest

from openssl_rng_matrix import builder, locks
from openssl_rng_matrix.messages import MatrixError


@pytest.fixture
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("OPENSSL_RNG_CACHE", str(tmp_path))
    return tmp_path


def listing(monkeypatch, versions, served):
    monkeypatch.setattr(builder.aptsources, "source_versions", lambda prefix, cache: versions)
    tried = []

    def build(variant, version):
        tried.append(version)
        if version not in served:
            raise builder.NotServed(version)
        return f"/cache/openssl-{version}"
    monkeypatch.setattr(builder, "build", build)
    return tried


def test_a_version_not_served_gives_way_to_the_next_older(cache, monkeypatch, capsys):
    tried = listing(monkeypatch, ["3.6.5-1", "3.6.3-1"], {"3.6.3-1"})
    assert builder.build_series("shared", "3.6") == "/cache/openssl-3.6.3-1"
    assert tried == ["3.6.5-1", "3.6.3-1"]
    assert "openssl 3.6.5-1 is listed but not served; trying an older one" in \
        capsys.readouterr().err


def test_none_served(cache, monkeypatch):
    listing(monkeypatch, ["3.6.5-1"], set())
    with pytest.raises(MatrixError, match="no listed openssl 3.6 source could be fetched"):
        builder.build_series("shared", "3.6")


def test_none_listed_takes_the_newest_build_of_the_series(cache, monkeypatch):
    listing(monkeypatch, [], set())
    for name in ("openssl-3.5.7-1~deb13u2", "openssl-3.5.10-1~deb13u1", "openssl-3.50.1-1",
                 "mingw-openssl-3.5.11-1", "openssl-3.5.12-1"):
        os.makedirs(cache / name)
        # Only a whole build counts: 3.5.12 was never finished.
        if name != "openssl-3.5.12-1":
            (cache / name / ".built").write_text("")
    assert builder.build_series("shared", "3.5") == str(cache / "openssl-3.5.10-1~deb13u1")
    assert builder.build_series("mingw-static", "3.5") == str(cache / "mingw-openssl-3.5.11-1")
    with pytest.raises(MatrixError, match="no openssl 4.0 source is listed, and none is built"):
        builder.build_series("shared", "4.0")


def test_a_lock_is_released_when_its_block_fails(tmp_path):
    path = str(tmp_path / "x.lock")
    with pytest.raises(RuntimeError):
        with locks.locked(path):
            with open(path) as other, pytest.raises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            raise RuntimeError
    # Another holder gets it at once.
    with open(path) as stream:
        fcntl.flock(stream, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_a_second_windows_check_of_a_checkout_waits(tmp_path, monkeypatch):
    """windows-check holds a lock on the checkout's Windows build for the whole check, its
    Wine server's end included: a second check of the same checkout would otherwise build into
    the same directory, and the first to end would kill the other's Wine."""
    from openssl_rng_matrix import windows
    lock = tmp_path / "build" / "windows.lock"
    held = []

    def probe(*_):
        descriptor = os.open(lock, os.O_WRONLY)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(False)
        except BlockingIOError:
            held.append(True)
        finally:
            os.close(descriptor)
        return 0
    monkeypatch.setenv("OPENSSL_RNG_ROOT", str(tmp_path))
    monkeypatch.setattr(windows, "exit_status", probe)
    monkeypatch.setattr(windows.subprocess, "run", lambda *a, **k: probe())
    # The check sets Wine's environment for itself: restored after the test.
    for name in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"):
        monkeypatch.setenv(name, "")
    assert windows.main() == 0
    # Held while the check ran and while its Wine server was ended.
    assert held == [True, True]


@pytest.mark.parametrize("architectures, found", [
    # With arm64 added for the cross build, dpkg-query of the bare name answers for both.
    (["amd64", "arm64"], "3.0.22-1~deb12u2"),
    (["amd64"], "3.0.22-1~deb12u2"),
    (["arm64"], None),
])
def test_the_system_s_version_is_the_machine_s_own_libssl_dev(tmp_path, monkeypatch,
                                                                  architectures, found):
    from openssl_rng_matrix import libraries
    status = tmp_path / "installed"
    status.write_text("".join(f"{arch}\n" for arch in architectures))
    (tmp_path / "dpkg").write_text("#!/bin/sh\necho amd64\n")
    # dpkg-query -W -f=${Version} NAME[:ARCH]: the version once for each architecture installed
    # that the name allows.
    (tmp_path / "dpkg-query").write_text(
        "#!/bin/sh\narch=${3#libssl-dev}; arch=${arch#:}; out=\n"
        "while read -r a; do [ -z \"$arch\" ] || [ \"$a\" = \"$arch\" ] && "
        "out=\"$out$(printf '%s' '3.0.22-1~deb12u2')\"; done < " + str(status) + "\n"
        "[ -n \"$out\" ] || exit 1\nprintf '%s' \"$out\"\n")
    for name in ("dpkg", "dpkg-query"):
        (tmp_path / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    if found is None:
        with pytest.raises(MatrixError, match="libssl-dev:amd64 is not installed"):
            libraries.system_version()
    else:
        assert libraries.system_version() == found


POLICY = """libssl-dev:
  Installed: 3.0.22-1~deb12u2
  Candidate: 3.0.22-1~deb12u2
  Version table:
 *** 3.0.22-1~deb12u2 500
        500 http://deb.debian.org/debian-security bookworm-security/main amd64 Packages
        100 /var/lib/dpkg/status
     3.0.17-1~deb12u2 500
        500 http://deb.debian.org/debian bookworm/main amd64 Packages
"""


@pytest.mark.parametrize("text, suite", [
    (POLICY, "bookworm-security"),
    # The suite under the installed version, not the first of the table.
    (POLICY.replace(" *** 3.0.22", "     3.0.22").replace("     3.0.17", " *** 3.0.17"),
     "bookworm"),
    # Installed from no listed suite (a local .deb, lists not updated): dpkg's status alone.
    (POLICY.replace("        500 http://deb.debian.org/debian-security bookworm-security/main "
                    "amd64 Packages\n", ""), None),
    ("", None),
    ("N: Unable to locate package libssl-dev\n", None),
    # An older suite name with a slash in it keeps it.
    (" *** 1.1.1n-0+deb10u6 500\n        500 http://security.debian.org buster/updates/main "
     "amd64 Packages\n", "buster/updates"),
])
def test_the_suite_of_the_system_s_libcrypto(text, suite):
    from openssl_rng_matrix import libraries
    assert libraries.policy_suite(text) == suite


def test_the_programs_are_said_to_load_the_file_the_loader_names(tmp_path, monkeypatch, capsys):
    """CMake links with the -dev package's libcrypto.so, a link that no program loads: the line
    names the library the loader gives them, as the facts' libcrypto_path does."""
    from openssl_rng_matrix import libraries
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "libcrypto.so.3").write_bytes(b"")
    (lib / "libcrypto.so").symlink_to("libcrypto.so.3")
    build = tmp_path / "build"
    monkeypatch.setattr(libraries, "quietly", lambda *arguments, **options: True)
    monkeypatch.setattr(libraries, "cmake_libcrypto", lambda directory: str(lib / "libcrypto.so"))
    monkeypatch.setattr(libraries, "loaded_libcrypto", lambda binary: str(lib / "libcrypto.so.3"))
    library = libraries.Library("3.0", "series", None, str(build), "3.0.22", "3.0.22")
    libraries.build_program(str(tmp_path), library)
    said = capsys.readouterr().err.splitlines()
    assert said[-1] == f"openssl-matrix: 3.0: openssl_rng, rand_scaling load {lib}/libcrypto.so.3"
