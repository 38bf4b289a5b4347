"""The matrix's private apt state against a scratch system (its apt configuration, sources and
lists in the test's directory, through APT_CONFIG): the deb-src entries derived from apt's own view
of the system's sources (both formats, their options, disabled entries, suites the user serves
already, a system with no entry for its release), the earlier versions' file removed, the real
apt-get update on local repositories, a suite whose Release file apt refuses, and the scratch
system's own files never written. apt itself (apt-get indextargets, python3-apt) reads the
files, never the machine's own sources."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from openssl_rng_matrix import aptsources, builder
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

Types: deb-src
URIs: http://ftp.example/debian/
Suites: sid
Components: main
"""

EXTRA = f"deb-src [signed-by={KEYRING}] http://deb.debian.org/debian experimental main\n"

EVERYTHING = """\
deb http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bullseye main
deb-src http://deb.debian.org/debian sid main
deb-src http://deb.debian.org/debian experimental main
deb-src http://deb.debian.org/debian-security bullseye-security main
"""

# The user's own deb-src entries are kept as they are, in the private state.
EVERYTHING_EXPECTED = """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bullseye sid experimental
Components: main

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bullseye-security
Components: main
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
                      "sources.list.d/extra.list": EXTRA}, INSTALLER_EXPECTED),
    ("every suite served already", {"sources.list": EVERYTHING}, EVERYTHING_EXPECTED),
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


# A fresh system in a scratch apt root: apt's lists empty, its sources in either format, local
# repositories (file:) serving every suite the entries name, and the real apt-get update. Without
# -security, bullseye lists an older 1.1.1 than bullseye-security.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENSSL = {"bullseye": "1.1.1w-0+deb11u1", "bullseye-security": "1.1.1w-0+deb11u2",
           "bookworm": "3.0.15-1~deb12u1", "bookworm-security": "3.0.17-1~deb12u2",
           "trixie": "3.5.1-1", "trixie-security": "3.5.4-1~deb13u1", "forky": "3.5.3-1",
           "forky-security": "", "sid": "3.6.0-1", "experimental": "4.0.0~alpha1-1"}
DAY = 24 * 3600


def release_date(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(seconds))


def source_files(path, suite):
    """sid's source package served whole (a .dsc and a tarball in the pool), for a download;
    the Sources fields that name them."""
    if suite != "sid":
        return ""
    pool = path / "pool" / "main" / "o" / "openssl"
    pool.mkdir(parents=True)
    files = {f"openssl_{OPENSSL[suite]}.dsc": b"Format: 3.0 (quilt)\nSource: openssl\n",
             "openssl_3.6.0.orig.tar.gz": bytes(range(256)) * 8}
    fields = {"Files": hashlib.md5, "Checksums-Sha256": hashlib.sha256}
    for name, content in files.items():
        (pool / name).write_bytes(content)
    return "".join(f"{field}:\n" + "".join(f" {digest(content).hexdigest()} {len(content)} {name}\n"
                                          for name, content in files.items())
                   for field, digest in fields.items())


def repository(path, suites, valid=None):
    """A repository at PATH serving SUITES, each with its openssl source (if any) and no
    binary packages; unsigned, so that the entries mark it trusted. VALID gives a suite's
    Release file a Date and Valid-Until (seconds since the epoch)."""
    arch = aptsources.apt_pkg.config.find("APT::Architecture") or "amd64"
    valid = valid or {}
    for suite in suites:
        dists = path / "dists" / suite
        indexes = {"main/source/Sources": "", f"main/binary-{arch}/Packages": ""}
        if OPENSSL[suite]:
            indexes["main/source/Sources"] = (
                f"Package: openssl\nBinary: openssl\nVersion: {OPENSSL[suite]}\n"
                "Maintainer: Nobody <nobody@example.org>\nArchitecture: any\nFormat: 3.0 (quilt)\n"
                "Directory: pool/main/o/openssl\n" + source_files(path, suite))
        sums = []
        for name, text in indexes.items():
            (dists / name).parent.mkdir(parents=True)
            (dists / name).write_text(text)
            sums.append(f" {hashlib.sha256(text.encode()).hexdigest()} {len(text)} {name}\n")
        date, until = valid.get(suite, (946684800, None))
        (dists / "Release").write_text(
            f"Suite: {suite}\nCodename: {suite}\nDate: {release_date(date)}\n"
            + (f"Valid-Until: {release_date(until)}\n" if until else "")
            + f"Architectures: {arch}\nComponents: main\nSHA256:\n{''.join(sums)}")


def fresh_root(tmp_path, monkeypatch, deb822, security, valid=None, untrusted=()):
    """A scratch apt root as a fresh system leaves it: the sources of its release (with or
    without its security updates), nothing else, no lists; apt checks Release files' dates, and
    the system's update hook leaves a mark where it runs. The suites UNTRUSTED have deb-src
    entries of the system's own, not marked trusted."""
    mirror, secure = tmp_path / "debian", tmp_path / "debian-security"
    repository(mirror, [suite for suite in OPENSSL if not suite.endswith("-security")], valid)
    repository(secure, [suite for suite in OPENSSL if suite.endswith("-security")], valid)
    entries = [(mirror, "bookworm")] + ([(secure, "bookworm-security")] if security else [])
    if deb822:
        files = {"sources.list.d/debian.sources": "\n".join(
            f"Types: deb\nURIs: file:{uri}\nSuites: {suite}\nComponents: main\nTrusted: yes\n"
            for uri, suite in entries)}
    else:
        files = {"sources.list": "".join(f"deb [trusted=yes] file:{uri} {suite} main\n"
                                         for uri, suite in entries)}
    if untrusted:
        files["sources.list.d/own.list"] = "".join(f"deb-src file:{mirror} {suite} main\n"
                                                   for suite in untrusted)
    scratch_apt(tmp_path, monkeypatch, files)
    (tmp_path / "apt.conf").write_text((tmp_path / "apt.conf").read_text() + textwrap.dedent(f"""\
        APT::Sandbox::User "root";
        Acquire::Languages "none";
        Acquire::Check-Valid-Until "true";
        APT::Update::Post-Invoke-Success {{ "touch {tmp_path}/hook-ran"; }};
        """))
    (tmp_path / "state" / "lists" / "partial").mkdir(parents=True)
    (tmp_path / "cache" / "archives" / "partial").mkdir(parents=True)
    monkeypatch.setenv("OPENSSL_RNG_CODENAME", "bookworm")
    monkeypatch.setattr(aptsources.os, "geteuid", lambda: 0)


def system_files(tmp_path):
    """Every file of the scratch system's apt (configuration, sources, lists, cache), with its
    content."""
    found = {}
    for part in ("apt.conf", "etc", "state", "cache"):
        top = tmp_path / part
        paths = [top] if top.is_file() else sorted(top.rglob("*"))
        for path in paths:
            found[str(path)] = path.read_bytes() if path.is_file() else None
    return found


@pytest.mark.parametrize("deb822", [True, False], ids=["deb822", "one-line"])
@pytest.mark.parametrize("security", [True, False], ids=["security", "no security"])
def test_a_fresh_system(tmp_path, monkeypatch, capfd, deb822, security):
    """The private entries written, its lists updated and only then read; the version to build
    and the -security suite that is missing said; a second run updates nothing; the system's
    files and hooks untouched."""
    fresh_root(tmp_path, monkeypatch, deb822, security)
    before = system_files(tmp_path)
    work = str(tmp_path / "work")
    assert aptsources.source_versions("1.1.1", work) == []
    aptsources.sources_ready(["1.1.1", "3.6"], work)
    said = capfd.readouterr().err.splitlines()
    assert aptsources.source_versions("1.1.1", work) == (
        ["1.1.1w-0+deb11u2", "1.1.1w-0+deb11u1"] if security else ["1.1.1w-0+deb11u1"])
    # The suite each version came from, which the run records beside its full version.
    for version, suites in [("1.1.1w-0+deb11u2", ["bullseye-security"] if security else []),
                            ("1.1.1w-0+deb11u1", ["bullseye"]), ("3.6.0-1", ["sid"]),
                            ("1.1.1w", [])]:
        assert aptsources.listed_suites(version, work) == suites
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
    assert f"openssl-matrix: updating the matrix's package lists in {work}/apt/lists" in said
    aptsources.sources_ready(["1.1.1", "3.6"], work)
    assert "updating" not in capfd.readouterr().err
    assert system_files(tmp_path) == before
    assert not (tmp_path / "hook-ran").exists()


# A suite whose Release file apt refuses: expired, not valid yet, or unsigned. The series that
# needs it alone cannot be built; one with another suite is built from that one; a run that
# needs none of its series is told and goes on.
NOW = time.time()
EXPIRED = {"since": (NOW - 30 * DAY, NOW - 20 * DAY)}
NOT_YET = {"since": (NOW + 2 * DAY, NOW + 9 * DAY)}
EXPIRED_HINT = ("try again later, once the mirror has a newer one, or choose another mirror in "
                "the system's apt sources")
NOT_YET_HINT = "check this machine's clock and date, or try again later"
UNSIGNED_HINT = "choose a mirror in the system's apt sources that signs it"
EXPIRED_WHY = "its Release file is expired (since 20d * ago)"
NOT_YET_WHY = "its Release file is not valid yet (for another 1d *)"
UNSIGNED_WHY = "its Release file is not signed"

REFUSED = [
    ("experimental expired, 4.0 needed", "experimental", EXPIRED, (), ["4.0"], 1,
     f"experimental: apt refuses the mirror's experimental (file:{{mirror}}): {EXPIRED_WHY}, "
     f"and no other suite lists an openssl 4.0 source: {EXPIRED_HINT}, or leave 4.0 out of the "
     "run"),
    ("experimental not valid yet, 4.0 needed", "experimental", NOT_YET, (), ["4.0"], 1,
     f"experimental: apt refuses the mirror's experimental (file:{{mirror}}): {NOT_YET_WHY}, "
     f"and no other suite lists an openssl 4.0 source: {NOT_YET_HINT}, or leave 4.0 out of the "
     "run"),
    ("experimental unsigned, 4.0 needed", "experimental", {}, ("experimental",), ["4.0"], 1,
     f"experimental: apt refuses the mirror's experimental (file:{{mirror}}): {UNSIGNED_WHY}, "
     f"and no other suite lists an openssl 4.0 source: {UNSIGNED_HINT}, or leave 4.0 out of the "
     "run"),
    ("bullseye expired, 1.1.1 from bullseye-security", "bullseye", EXPIRED, (), ["1.1.1"], None,
     f"bullseye: apt refuses the mirror's bullseye (file:{{mirror}}): {EXPIRED_WHY}; 1.1.1 is built "
     f"from the other suites that list it (bullseye-security); to have bullseye's too, "
     f"{EXPIRED_HINT}"),
    ("experimental expired, 4.0 not needed", "experimental", EXPIRED, (), ["3.5"], None,
     f"experimental: apt refuses the mirror's experimental (file:{{mirror}}): {EXPIRED_WHY}; "
     f"this run needs no 4.0, which comes from it ({EXPIRED_HINT})"),
]


@pytest.mark.parametrize("suite, valid, untrusted, needed, status, line",
                         [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_refused_release_file(tmp_path, monkeypatch, capfd, suite, valid, untrusted, needed,
                                status, line):
    """One line naming the suite, why and what to do; a failure (status 1) only where a series
    of the run has nothing listed; the other suites' lists updated all the same; the system's
    files untouched. apt-get update is not tried again for a refusal."""
    fresh_root(tmp_path, monkeypatch, True, True,
               {suite: dates for suite, dates in [(suite, valid.get("since"))] if dates},
               untrusted)
    before = system_files(tmp_path)
    monkeypatch.setattr(aptsources, "UPDATE_PAUSE", 0.0)
    work = str(tmp_path / "work")
    # "*" stands for the time apt counts from the Release file's dates.
    expected = re.escape(line.format(mirror=tmp_path / "debian")).replace(re.escape("*"), ".*")
    if status:
        with pytest.raises(MatrixError) as error:
            aptsources.sources_ready(needed, work)
        assert error.value.status == status
        assert re.fullmatch(expected, str(error.value)), str(error.value)
        said = capfd.readouterr().err.splitlines()
    else:
        aptsources.sources_ready(needed, work)
        said = capfd.readouterr().err.splitlines()
        refused = [text for text in said if "apt refuses" in text]
        assert len(refused) == 1 and re.fullmatch("openssl-matrix: " + expected, refused[0]), said
    assert not any("trying again" in text or "failed" in text for text in said), said
    assert said.count(f"openssl-matrix: updating the matrix's package lists in {work}/apt/lists") \
        == 1
    # The other suites are listed all the same.
    assert aptsources.source_versions("3.5.", work) == ["3.5.4-1~deb13u1", "3.5.3-1", "3.5.1-1"]
    assert system_files(tmp_path) == before
    assert not (tmp_path / "hook-ran").exists()


def test_a_refused_suite_with_a_build_in_the_cache(tmp_path, monkeypatch, capfd):
    """The series that only the refused suite serves, built before: the run goes on with it, and
    says so in the same line."""
    fresh_root(tmp_path, monkeypatch, True, True, {"experimental": EXPIRED["since"]})
    work = str(tmp_path / "work")
    aptsources.sources_ready(["4.0"], work,
                             built=lambda series: f"{work}/openssl-4.0.0~alpha0-1")
    refused = [text for text in capfd.readouterr().err.splitlines() if "apt refuses" in text]
    assert len(refused) == 1
    assert refused[0].endswith(f"; the run uses the 4.0 build already in "
                               f"{work}/openssl-4.0.0~alpha0-1; for a newer one, {EXPIRED_HINT}")


def test_an_update_that_keeps_failing_is_tried_three_times(tmp_path, monkeypatch, capfd):
    """A failure that may pass is tried again, and the count said is the count tried."""
    fresh_root(tmp_path, monkeypatch, True, True)
    monkeypatch.setattr(aptsources, "UPDATE_PAUSE", 0.0)
    shutil.rmtree(tmp_path / "debian" / "dists" / "bullseye" / "main" / "source")
    work = str(tmp_path / "work")
    with pytest.raises(MatrixError, match="^apt-get update of the matrix's package lists failed 3 "
                       "times: ") as error:
        aptsources.sources_ready(["1.1.1"], work)
    assert error.value.status == 1
    retries = [text for text in capfd.readouterr().err.splitlines() if "trying again" in text]
    assert [text.split(": ")[1] for text in retries] == [
        "apt-get update failed (attempt 1 of 3)", "apt-get update failed (attempt 2 of 3)"]


def test_a_failure_with_every_series_built_goes_on(tmp_path, monkeypatch, capfd):
    """No entry to take the URIs from, every series of the run built before: one line says
    both, and the run goes on; with a series not built, the same line is the failure."""
    scratch_apt(tmp_path, monkeypatch, {"sources.list": "deb http://d.example/debian trixie main\n"})
    monkeypatch.setenv("OPENSSL_RNG_CODENAME", "bookworm")
    work = str(tmp_path / "work")
    aptsources.sources_ready(["3.6"], work, built=lambda series: "/built")
    assert capfd.readouterr().err == (
        "openssl-matrix: no enabled entry for bookworm in the apt sources to take the URIs of "
        f"bullseye bookworm trixie forky sid experimental from; the run uses the builds already in {work}\n")
    with pytest.raises(MatrixError, match="^no enabled entry for bookworm"):
        aptsources.sources_ready(["3.6"], work)


# The file that earlier versions wrote into the system's sources.list.d: removed, in one line,
# where it holds only what they wrote; left where it holds anything else, or where not root.
EARLIER = [
    ("ours, root", aptsources.EARLIER_FILES[0], INSTALLER_EXPECTED, 0, False,
     "removed {path}, which earlier versions of this script wrote: the matrix's apt sources are "
     "in {work}/apt now"),
    ("an older script's, inline key", aptsources.EARLIER_FILES[1], MIRROR_EXPECTED, 0, False,
     "removed {path}, which earlier versions of this script wrote: the matrix's apt sources are "
     "in {work}/apt now"),
    ("ours, not root", aptsources.EARLIER_FILES[0], INSTALLER_EXPECTED, 1000, True,
     "as root, remove {path}: earlier versions of this script wrote it; the system's apt-get "
     "update still reads it, and the matrix uses {work}/apt now"),
    ("the user's binary entries", aptsources.EARLIER_FILES[0], INSTALLER, 0, True,
     "leaving {path}: it holds more than the deb-src entries that earlier versions of this "
     "script wrote there"),
    ("the user's deb-src of another suite", aptsources.EARLIER_FILES[0],
     "Types: deb-src\nURIs: file:/nonexistent\nSuites: buster\nComponents: main\n", 0, True,
     "leaving {path}: it holds more than the deb-src entries that earlier versions of this "
     "script wrote there"),
]


@pytest.mark.parametrize("name, text, uid, kept, line", [case[1:] for case in EARLIER],
                         ids=[case[0] for case in EARLIER])
def test_the_earlier_versions_file(tmp_path, monkeypatch, capfd, name, text, uid, kept, line):
    fresh_root(tmp_path, monkeypatch, True, True)
    parts = tmp_path / "etc" / "sources.list.d"
    (parts / name).write_text(text)
    monkeypatch.setattr(aptsources.os, "geteuid", lambda: uid)
    work = str(tmp_path / "work")
    aptsources.sources_ready(["1.1.1"], work)
    said = capfd.readouterr().err.splitlines()
    assert (parts / name).exists() == kept
    mentions = [text for text in said if str(parts / name) in text]
    assert mentions == ["openssl-matrix: " + line.format(path=parts / name, work=work)]
    # Its entries are no entry of the system's: the private ones are the same whatever it holds.
    assert "openssl-matrix: 1.1.1: the newest openssl source that apt lists is " \
        "1.1.1w-0+deb11u2 " f"(file:{tmp_path}/debian-security bullseye-security/main Sources)" \
        in said


def test_a_source_package_is_downloaded_through_the_private_state(tmp_path, monkeypatch, capfd):
    """apt-get source reads the private lists, and writes nothing of the system's."""
    fresh_root(tmp_path, monkeypatch, True, True)
    work = tmp_path / "work"
    aptsources.sources_ready(["3.6"], str(work))
    before = system_files(tmp_path)
    monkeypatch.setenv("OPENSSL_RNG_CACHE", str(work))
    fetched = builder.fetch("3.6.0-1")
    assert sorted(os.listdir(fetched)) == [".fetched", "openssl_3.6.0-1.dsc",
                                           "openssl_3.6.0.orig.tar.gz"]
    assert system_files(tmp_path) == before


CONCURRENT = """
import sys
from openssl_rng_matrix import aptsources
aptsources.sources_ready(["1.1.1", "3.6"], sys.argv[1])
print(aptsources.source_versions("1.1.1", sys.argv[1]))
"""


def test_two_runs_at_once(tmp_path, monkeypatch):
    """Two runs on one cache at once: one writes the private state and updates its lists, the
    other waits for it and finds them; both list the same versions."""
    fresh_root(tmp_path, monkeypatch, True, True)
    work = str(tmp_path / "work")
    environment = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python"),
                   "PYTHONDONTWRITEBYTECODE": "1"}
    runs = [subprocess.Popen([sys.executable, "-c", CONCURRENT, work], env=environment,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [run.communicate(timeout=120) + (run.returncode,) for run in runs]
    assert [status for _, _, status in results] == [0, 0], results
    assert [out for out, _, _ in results] == ["['1.1.1w-0+deb11u2', '1.1.1w-0+deb11u1']\n"] * 2
    said = "".join(err for _, err, _ in results)
    assert said.count("updating the matrix's package lists") == 1, said
