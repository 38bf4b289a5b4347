"""The deb-src entries derived from apt's own view of sources written in a scratch Dir::Etc: both
formats, their options, disabled entries, suites served already, and a system with no entry for
its release. apt itself (apt-get indextargets, python3-apt) reads the files, never the
machine's own sources."""

import hashlib
import os
import textwrap

import pytest

from openssl_rng_matrix import aptsources
from openssl_rng_matrix.messages import MatrixError

SUITES = ["bullseye", "bullseye-security", "sid", "experimental"]
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

INSTALLER = f"""\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {KEYRING}

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: {KEYRING}
"""

INSTALLER_EXPECTED = f"""\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid experimental
Components: main
Signed-By: {KEYRING}

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bullseye-security
Components: main
Signed-By: {KEYRING}
"""

# A stanza that apt skips, in either spelling of "no", before the one it uses; field names in
# lower case; an inline key; a stanza of another release; no security updates.
def mirror(enabled):
    return f"""\
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm bookworm-security
Components: main
Enabled: {enabled}

types: deb deb-src
uris: http://mirror.example/debian
suites: trixie
components: main

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main contrib
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
"""


MIRROR_EXPECTED = """\
Types: deb-src
URIs: http://mirror.example/debian
Suites: bullseye sid experimental
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----
"""

# What the installer and debootstrap write, one entry a line: options, comments, a commented-out
# entry, and a deb-src entry for a suite asked for, which apt must not see twice.
ONE_LINE = f"""\
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST]/ bookworm main
#deb http://commented.example/debian bookworm main

deb [arch=amd64 signed-by={KEYRING}] http://ftp.example/debian/ bookworm main non-free-firmware # the mirror
deb-src http://ftp.example/debian/ sid main

deb [ trusted=yes ] http://security.example/debian-security bookworm-security main
deb http://ftp.example/debian/ bookworm-updates main
"""

ONE_LINE_EXPECTED = f"""\
Types: deb-src
URIs: http://ftp.example/debian/
Suites: bullseye experimental
Components: main
Signed-By: {KEYRING}

Types: deb-src
URIs: http://security.example/debian-security
Suites: bullseye-security
Components: main
Trusted: yes
"""

EXTRA = f"deb-src [signed-by={KEYRING}] http://deb.debian.org/debian experimental main\n"

BOTH_EXPECTED = f"""\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid
Components: main
Signed-By: {KEYRING}

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bullseye-security
Components: main
Signed-By: {KEYRING}
"""

EVERYTHING = """\
deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bullseye main
deb-src http://deb.debian.org/debian sid main
deb-src http://deb.debian.org/debian experimental main
deb-src http://deb.debian.org/debian-security bullseye-security main
"""

# This script's own file names every suite: it is no entry of the system's.
OWN = """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid experimental
Components: main
"""


def scratch_apt(tmp_path, monkeypatch, files):
    """A configuration of apt's own (APT_CONFIG) whose Dir::Etc holds FILES; returns the options
    that the functions take (none: the configuration says it all)."""
    etc = tmp_path / "etc"
    (etc / "sources.list.d").mkdir(parents=True)
    (etc / "apt.conf.d").mkdir()
    for name, text in files.items():
        (etc / name).write_text(text)
    config = tmp_path / "apt.conf"
    config.write_text(textwrap.dedent(f"""\
        Dir::Etc "{etc}/";
        Dir::State "{tmp_path}/state/";
        Dir::Cache "{tmp_path}/cache/";
        """))
    monkeypatch.setenv("APT_CONFIG", str(config))
    return {}


CASES = [
    ("deb822, as the installer writes it", {"sources.list.d/debian.sources": INSTALLER},
     INSTALLER_EXPECTED),
    ("deb822: Enabled: false skipped", {"sources.list.d/mirror.sources": mirror("false")},
     MIRROR_EXPECTED),
    ("deb822: Enabled: no skipped", {"sources.list.d/mirror.sources": mirror("no")},
     MIRROR_EXPECTED),
    ("one-line, options and comments", {"sources.list": ONE_LINE}, ONE_LINE_EXPECTED),
    ("both formats", {"sources.list.d/debian.sources": INSTALLER,
                      "sources.list.d/extra.list": EXTRA}, BOTH_EXPECTED),
    ("every suite served already", {"sources.list": EVERYTHING}, ""),
    ("this script's own file counts for nothing",
     {"sources.list.d/debian.sources": INSTALLER, f"sources.list.d/{aptsources.OWN_FILE}": OWN},
     INSTALLER_EXPECTED),
]


@pytest.mark.parametrize("files, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_entries(tmp_path, monkeypatch, files, expected):
    options = scratch_apt(tmp_path, monkeypatch, files)
    targets = aptsources.enabled_targets(options)
    assert all(target.file.startswith(str(tmp_path)) for target in targets)
    stanzas = aptsources.deb_src_stanzas("bookworm", SUITES, targets, aptsources.own_files())
    assert stanzas == expected


def test_no_entry_for_the_release(tmp_path, monkeypatch):
    options = scratch_apt(tmp_path, monkeypatch, {"sources.list": (
        "# deb http://deb.debian.org/debian bookworm main\n"
        "deb http://deb.debian.org/debian trixie main\n")})
    with pytest.raises(MatrixError, match="^no enabled entry for bookworm in the apt sources to "
                       "take the URIs of bullseye sid experimental from$"):
        aptsources.deb_src_stanzas("bookworm", SUITES, aptsources.enabled_targets(options),
                                   aptsources.own_files())


def test_dir_etc_as_an_option(tmp_path, monkeypatch):
    """Dir::Etc given as an option, not by a configuration file, reaches apt-get and python3-apt
    alike."""
    scratch_apt(tmp_path, monkeypatch, {})
    other = tmp_path / "other"
    (other / "sources.list.d").mkdir(parents=True)
    (other / "sources.list.d" / "debian.sources").write_text(INSTALLER)
    options = {"Dir::Etc": f"{other}/"}
    targets = aptsources.enabled_targets(options)
    assert {target.file for target in targets} == {f"{other}/sources.list.d/debian.sources"}
    assert aptsources.deb_src_stanzas("bookworm", SUITES, targets,
                                      aptsources.own_files()) == INSTALLER_EXPECTED


def test_versions_in_apts_order(monkeypatch):
    aptsources.init_config({})
    versions = ["3.5.7-1~deb13u2", "3.5.10-1~deb13u1", "3.5.9-1~deb13u1", "3.5.10-1~deb13u1+b1"]
    assert sorted(versions, key=aptsources.VersionKey)[::-1] == [
        "3.5.10-1~deb13u1+b1", "3.5.10-1~deb13u1", "3.5.9-1~deb13u1", "3.5.7-1~deb13u2"]


@pytest.fixture
def system(tmp_path, monkeypatch):
    """A scratch system with the installer's sources and an older script's file; apt-get update
    stands in for by a record of its calls, and every series has versions listed."""
    scratch_apt(tmp_path, monkeypatch, {
        "sources.list.d/debian.sources": INSTALLER,
        f"sources.list.d/{aptsources.OLD_FILES[0]}": OWN})
    monkeypatch.setenv("OPENSSL_RNG_CODENAME", "bookworm")
    updates = []
    monkeypatch.setattr(aptsources, "shell_helper",
                        lambda root, function: updates.append(function) or True)
    monkeypatch.setattr(aptsources, "listed_sources",
                        lambda prefix, options: [aptsources.Listed("1", "an index")])
    return tmp_path / "etc" / "sources.list.d", updates


def test_as_root_the_entries_are_written_once(system, monkeypatch, tmp_path, capsys):
    parts, updates = system
    monkeypatch.setattr(aptsources.os, "geteuid", lambda: 0)
    cache = str(tmp_path / "cache")
    assert aptsources.sources_ready(["3.6"], cache, "/checkout")
    written = (parts / aptsources.OWN_FILE).read_text()
    assert written.startswith("Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: "
                              "bullseye bookworm trixie forky sid experimental\n")
    assert not (parts / aptsources.OLD_FILES[0]).exists()
    assert updates == ["apt_update_quietly"]
    # Again: nothing changed, nothing written, no update.
    assert aptsources.sources_ready(["3.6"], cache, "/checkout")
    assert updates == ["apt_update_quietly"]
    assert (parts / aptsources.OWN_FILE).read_text() == written


def test_not_root_says_what_root_must_do(system, monkeypatch, tmp_path, capsys):
    parts, updates = system
    monkeypatch.setattr(aptsources.os, "geteuid", lambda: 1000)
    assert not aptsources.sources_ready(["3.6"], str(tmp_path / "cache"), "/checkout")
    assert capsys.readouterr().err == (
        f"openssl-matrix: as root, remove {parts}/{aptsources.OLD_FILES[0]}: "
        f"{parts}/{aptsources.OWN_FILE} replaces it\n")
    assert updates == [] and not (parts / aptsources.OWN_FILE).exists()


# A fresh system in a scratch apt root: apt's lists empty, its sources in either format, a local
# repository (file:) serving every suite the entries name, and the real apt-get update that
# scripts/lib.sh runs. Without -security, bullseye lists an older 1.1.1 than bullseye-security.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENSSL = {"bullseye": "1.1.1w-0+deb11u1", "bullseye-security": "1.1.1w-0+deb11u2",
           "bookworm": "3.0.15-1~deb12u1", "bookworm-security": "3.0.17-1~deb12u2",
           "trixie": "3.5.1-1", "trixie-security": "3.5.4-1~deb13u1", "forky": "3.5.3-1",
           "forky-security": "", "sid": "3.6.0-1", "experimental": "4.0.0~alpha1-1"}


def repository(path, suites):
    """A repository at PATH serving SUITES, each with its openssl source (if any) and no
    binary packages; unsigned, so that the entries mark it trusted."""
    arch = aptsources.apt_pkg.config.find("APT::Architecture") or "amd64"
    for suite in suites:
        dists = path / "dists" / suite
        indexes = {"main/source/Sources": "", f"main/binary-{arch}/Packages": ""}
        if OPENSSL[suite]:
            indexes["main/source/Sources"] = (
                f"Package: openssl\nBinary: openssl\nVersion: {OPENSSL[suite]}\n"
                "Maintainer: Nobody <nobody@example.org>\nArchitecture: any\nFormat: 3.0 (quilt)\n"
                "Directory: pool/main/o/openssl\n")
        sums = []
        for name, text in indexes.items():
            (dists / name).parent.mkdir(parents=True)
            (dists / name).write_text(text)
            sums.append(f" {hashlib.sha256(text.encode()).hexdigest()} {len(text)} {name}\n")
        (dists / "Release").write_text(
            f"Suite: {suite}\nCodename: {suite}\nDate: Sat, 01 Jan 2000 00:00:00 UTC\n"
            f"Architectures: {arch}\nComponents: main\nSHA256:\n{''.join(sums)}")


def fresh_root(tmp_path, monkeypatch, deb822, security):
    """A scratch apt root as a fresh system leaves it: the sources of its release (with or
    without its security updates), nothing else, no lists."""
    mirror, secure = tmp_path / "debian", tmp_path / "debian-security"
    repository(mirror, [suite for suite in OPENSSL if not suite.endswith("-security")])
    repository(secure, [suite for suite in OPENSSL if suite.endswith("-security")])
    entries = [(mirror, "bookworm")] + ([(secure, "bookworm-security")] if security else [])
    if deb822:
        files = {"sources.list.d/debian.sources": "\n".join(
            f"Types: deb\nURIs: file:{uri}\nSuites: {suite}\nComponents: main\nTrusted: yes\n"
            for uri, suite in entries)}
    else:
        files = {"sources.list": "".join(f"deb [trusted=yes] file:{uri} {suite} main\n"
                                         for uri, suite in entries)}
    scratch_apt(tmp_path, monkeypatch, files)
    (tmp_path / "apt.conf").write_text((tmp_path / "apt.conf").read_text() + textwrap.dedent("""\
        APT::Sandbox::User "root";
        Acquire::Languages "none";
        """))
    (tmp_path / "state" / "lists" / "partial").mkdir(parents=True)
    (tmp_path / "cache" / "archives" / "partial").mkdir(parents=True)
    monkeypatch.setenv("OPENSSL_RNG_CODENAME", "bookworm")
    monkeypatch.setattr(aptsources.os, "geteuid", lambda: 0)


@pytest.mark.parametrize("deb822", [True, False], ids=["deb822", "one-line"])
@pytest.mark.parametrize("security", [True, False], ids=["security", "no security"])
def test_a_fresh_system(tmp_path, monkeypatch, capfd, deb822, security):
    """The entries written, the lists updated and only then read; the version to build and
    the -security suite that is missing said; a second run updates nothing."""
    fresh_root(tmp_path, monkeypatch, deb822, security)
    assert aptsources.source_versions("1.1.1") == []
    work = str(tmp_path / "work")
    assert aptsources.sources_ready(["1.1.1", "3.6"], work, ROOT)
    said = capfd.readouterr().err.splitlines()
    assert aptsources.source_versions("1.1.1") == (
        ["1.1.1w-0+deb11u2", "1.1.1w-0+deb11u1"] if security else ["1.1.1w-0+deb11u1"])
    newest = "debian-security bullseye-security" if security else "debian bullseye"
    assert said[-2:] == [
        f"openssl-matrix: 1.1.1: the newest openssl source that apt lists is "
        f"{OPENSSL[newest.split()[1]]} (file:{tmp_path}/{newest}/main Sources)",
        f"openssl-matrix: 3.6: the newest openssl source that apt lists is 3.6.0-1 "
        f"(file:{tmp_path}/debian sid/main Sources)"]
    warnings = [line for line in said if "security updates" in line]
    assert warnings == [] if security else [
        "openssl-matrix: 1.1.1: no deb-src entry for bullseye-security, and the apt sources have "
        "no enabled bookworm-security entry to take its URI from: 1.1.1 is built from bullseye "
        "alone, without the security updates of bullseye-security (add a bookworm-security "
        "entry to the apt sources for them)",
        "openssl-matrix: 3.6: no deb-src entry for forky-security, and the apt sources have no "
        "enabled bookworm-security entry to take its URI from: 3.6 is built from forky sid "
        "alone, without the security updates of forky-security (add a bookworm-security entry "
        "to the apt sources for them)"]
    assert "openssl-matrix: updating the package lists" in said
    assert aptsources.sources_ready(["1.1.1", "3.6"], work, ROOT)
    assert "updating the package lists" not in capfd.readouterr().err
