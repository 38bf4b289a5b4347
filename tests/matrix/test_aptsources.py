"""The deb-src entries derived from apt's own view of sources written in a scratch Dir::Etc: both
formats, their options, disabled entries, suites served already, and a system with no entry for
its release. apt itself (apt-get indextargets, python3-apt) reads the files, never the
machine's own sources."""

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
    monkeypatch.setattr(aptsources, "source_versions", lambda prefix, options: ["1"])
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
