"""The deb-src entries that the libcrypto builds need, derived from apt's own view of the
system's sources: `apt-get indextargets` says which entries apt uses (both formats, disabled
ones left out, Dir::Etc and APT_CONFIG honoured), python3-apt reads their options and lists the
source package's versions."""

import functools
import os
import platform
import subprocess
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import apt_pkg
from aptsources.sourceslist import Deb822SourceEntry, SourceEntry, SourcesList

from .locks import locked
from .messages import MatrixError, say, shell_helper
from .series import SERIES, every_suite, version_prefix

OWN_FILE = "openssl_rng-src.sources"
# Earlier versions of the scripts each had a file of their own; this one replaces them.
OLD_FILES = ("openssl_rng-matrix-src.sources", "openssl_rng-bookworm-src.sources")

AptOptions = Mapping[str, str]


@dataclass(frozen=True)
class Target:
    """One index that apt fetches: an entry's type, URI, suite and component, where it is
    written, and the entry's key options (None where the entry sets none)."""
    type: str
    uri: str
    suite: str
    component: str
    file: str
    signed_by: str | None
    trusted: str | None


def init_config(options: AptOptions) -> None:
    apt_pkg.init_config()
    for key, value in options.items():
        apt_pkg.config.set(key, value)


def sources_parts() -> str:
    return apt_pkg.config.find_dir("Dir::Etc::sourceparts")


def own_files() -> list[str]:
    """This script's file of entries, and the earlier scripts' files (after init_config)."""
    return [os.path.join(sources_parts(), name) for name in (OWN_FILE,) + OLD_FILES]


def apt_arguments(options: AptOptions) -> list[str]:
    return [argument for key, value in options.items() for argument in ("-o", f"{key}={value}")]


def one_line_options(line: str) -> dict[str, str]:
    """The [key=value ...] options of a one-line entry, words split by python-apt's own reader.
    python3-apt 2.6 marks an entry with signed-by invalid, so the options are taken here."""
    pieces = SourceEntry(line).mysplit(line.split("#", 1)[0].strip())
    has_options = len(pieces) > 1 and pieces[1].startswith("[")
    options = {"uris": pieces[2 if has_options else 1] if len(pieces) > 2 else ""}
    if not has_options:
        return options
    for option in pieces[1].strip("[]").split():
        key, _, value = option.partition("=")
        # signed-by takes a list of keys separated by commas, Signed-By one separated by spaces.
        options[key.rstrip("+-")] = value.replace(",", " ") if key == "signed-by" else value
    return options


def entry_options(source: str, stanzas: Mapping[str, list[Deb822SourceEntry]]) -> dict[str, str]:
    """The options of the entry at SOURCE (apt's "FILE:N": the N-th stanza of a deb822 file,
    line N of a one-line file)."""
    path, _, number = source.rpartition(":")
    index = int(number) - 1
    if path.endswith(".sources"):
        entries = stanzas.get(path, [])
        if not 0 <= index < len(entries):
            return {}
        # Field names in any case, as apt reads them.
        fields = {key.lower(): str(value) for key, value in entries[index].section.tags.items()}
        return {key: fields[key].strip() for key in ("signed-by", "trusted", "uris")
                if key in fields}
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            lines = stream.read().splitlines()
    except OSError:
        return {}
    return one_line_options(lines[index]) if 0 <= index < len(lines) else {}



def enabled_targets(options: AptOptions) -> list[Target]:
    """Every index of the entries that apt uses, in apt's order."""
    init_config(options)
    command = ["apt-get", "indextargets", "--no-release-info", *apt_arguments(options)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise MatrixError(f"apt-get indextargets failed: {result.stderr.strip()}")
    stanzas: dict[str, list[Deb822SourceEntry]] = {}
    for entry in SourcesList(withMatcher=False, deb822=True):
        if isinstance(entry, Deb822SourceEntry):
            stanzas.setdefault(entry.file, []).append(entry)
    targets, seen = [], set()
    for text in result.stdout.split("\n\n"):
        if not text.strip():
            continue
        section = apt_pkg.TagSection(text.strip("\n") + "\n")
        key = tuple(section.get(field, "") for field in (
            "Target-Of", "Repo-URI", "Release", "Component", "Sourcesentry"))
        # One target per index kind (Packages, Translations, Contents...): one entry here.
        if key in seen or not key[0]:
            continue
        seen.add(key)
        found = entry_options(key[4], stanzas)
        # The URI as the entry writes it (apt's own ends in "/"), so that the entries written
        # stay the same whichever reads them.
        uri = next((written for written in found.get("uris", "").split()
                    if written.rstrip("/") == key[1].rstrip("/")), key[1])
        targets.append(Target(key[0], uri, key[2], key[3], key[4].rpartition(":")[0],
                              found.get("signed-by"), found.get("trusted")))
    return targets


def stanza_field(name: str, value: str) -> str:
    """A deb822 field; a value of several lines (an inline key) starts on the next line, each
    line indented and an empty one written " ." as deb822 wants."""
    lines = value.split("\n")
    if len(lines) == 1:
        return f"{name}: {value}\n"
    return f"{name}:\n" + "".join(f" {line.strip() or '.'}\n" for line in lines)


@dataclass
class Plan:
    """Which suites take their URIs from which of the system's entries ("" for its release,
    "-security" for its security updates), and the suites that none can serve: of other
    releases (missing) or -security suites (no_security)."""
    origin: dict[str, Target]
    wanted: dict[str, list[str]]
    missing: list[str]
    no_security: list[str]


def plan(codename: str, suites: Sequence[str], targets: Sequence[Target],
         own: Sequence[str]) -> Plan:
    """Suites that an enabled deb-src entry already serves are left out, so that apt never sees
    one twice; the files OWN (this script's) count as no entry of the system's."""
    system = [target for target in targets if target.file not in own]
    covered = {t.suite for t in system if t.type == "deb-src" and t.component == "main"}
    origin: dict[str, Target] = {}
    for target in system:
        for role in ("", "-security"):
            if target.suite == codename + role:
                origin.setdefault(role, target)
    result = Plan(origin, {"": [], "-security": []}, [], [])
    for suite in suites:
        if suite in covered:
            continue
        role = "-security" if suite.endswith("-security") else ""
        if role in origin:
            result.wanted[role].append(suite)
        else:
            (result.no_security if role else result.missing).append(suite)
    return result


def deb_src_stanzas(codename: str, suites: Sequence[str], targets: Sequence[Target],
                    own: Sequence[str]) -> str:
    """deb822 deb-src stanzas (main) for SUITES with the URIs and keys of the system's first
    entry for its release (for a suite) or its security updates (for a SUITE-security); see
    plan."""
    chosen = plan(codename, suites, targets, own)
    if chosen.missing:
        raise MatrixError(f"no enabled entry for {codename} in the apt sources to take the URIs "
                          f"of {' '.join(chosen.missing)} from")
    stanzas = []
    for role, wanted in chosen.wanted.items():
        if not wanted:
            continue
        target = chosen.origin[role]
        stanza = ("Types: deb-src\n" + stanza_field("URIs", target.uri)
                  + stanza_field("Suites", " ".join(wanted)) + "Components: main\n")
        if target.signed_by:
            stanza += stanza_field("Signed-By", target.signed_by)
        if target.trusted:
            stanza += stanza_field("Trusted", target.trusted)
        stanzas.append(stanza)
    return "\n".join(stanzas)


def security_warnings(codename: str, needed: Sequence[str],
                      no_security: Sequence[str]) -> list[str]:
    """One line for each series NEEDED that would be built without its -security suite."""
    lines = []
    for series in needed:
        lacking = [suite for suite in SERIES[series] if suite in no_security]
        if not lacking:
            continue
        rest = [suite for suite in SERIES[series] if suite not in lacking]
        lines.append(
            f"{series}: no deb-src entry for {' '.join(lacking)}, and the apt sources have no "
            f"enabled {codename}-security entry to take its URI from: {series} is built from "
            f"{' '.join(rest)} alone, without the security updates of {' '.join(lacking)} "
            f"(add a {codename}-security entry to the apt sources for them)")
    return lines


def codename() -> str:
    if name := os.environ.get("OPENSSL_RNG_CODENAME"):
        return name
    try:
        name = platform.freedesktop_os_release().get("VERSION_CODENAME", "")
    except OSError:
        name = ""
    if not name:
        raise MatrixError("cannot tell the release's codename from /etc/os-release "
                          "(set OPENSSL_RNG_CODENAME)")
    return name


# apt's own order of versions.
VersionKey = functools.cmp_to_key(apt_pkg.version_compare)


@dataclass(frozen=True)
class Listed:
    """A version of the openssl source package that apt lists, and the index that lists it."""
    version: str
    index: str


def listed_sources(prefix: str, options: AptOptions | None = None) -> list[Listed]:
    """The versions of Debian's openssl source package that apt lists and that begin with
    PREFIX, newest first, each with the first index that lists it. None where apt has no source
    index at all: no deb-src entry, or lists not yet updated since one was written."""
    init_config(options or {})
    apt_pkg.init_system()
    try:
        records = apt_pkg.SourceRecords()
    except SystemError:
        # "You must put some 'deb-src' URIs in your sources.list": there are none, or apt has
        # not fetched their indexes yet.
        return []
    found: dict[str, str] = {}
    try:
        while records.lookup("openssl"):
            if records.package == "openssl" and records.version.startswith(prefix):
                # "URI SUITE/COMPONENT Sources (the list's file)": the file says nothing more.
                found.setdefault(records.version, records.index.describe.split(" (")[0])
    except SystemError as error:
        raise MatrixError(f"apt cannot read its source indexes: {error}") from None
    return [Listed(version, found[version])
            for version in sorted(found, key=VersionKey, reverse=True)]


def source_versions(prefix: str, options: AptOptions | None = None) -> list[str]:
    """The versions of listed_sources alone."""
    return [listed.version for listed in listed_sources(prefix, options)]


def write_entries(path: str, entries: str) -> None:
    """Writes the entries whole (or removes the file when there are none)."""
    if not entries:
        if os.path.exists(path):
            os.remove(path)
        return
    say(f"writing {path}")
    descriptor, temporary = tempfile.mkstemp(prefix=".openssl_rng-src.", dir=os.path.dirname(path))
    with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
        stream.write(entries)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8") as stream:
            return stream.read()
    except OSError:
        return None


def sources_ready(needed: Sequence[str], cache: str, root: str,
                  options: AptOptions | None = None) -> bool:
    """Makes sure that apt lists the source packages of the series NEEDED: writes the deb-src
    entries (as root) where they are missing or old, removes the older scripts' files, and
    updates the package lists where that changed something or a series has no version listed;
    then says, for each series, the newest version listed and whether a -security suite is
    missing. False, having said why, when it cannot; a build in the cache may still do. ROOT is
    the checkout, whose scripts/lib.sh updates the lists."""
    options = options or {}
    try:
        targets = enabled_targets(options)
        own, *old = own_files()
        release = codename()
        entries = deb_src_stanzas(release, every_suite(), targets, [own, *old])
        lacking = plan(release, every_suite(), targets, [own, *old]).no_security
    except MatrixError as error:
        say(str(error))
        return False
    for line in security_warnings(release, needed, lacking):
        say(line)
    as_root = os.geteuid() == 0
    try:
        os.makedirs(cache, exist_ok=True)
    except OSError:
        say(f"cannot write to {cache}")
        return False
    # One script at a time writes the entries and updates the lists.
    with locked(os.path.join(cache, "apt.lock")):
        stale = False
        for path in old:
            if os.path.exists(path):
                if not as_root:
                    say(f"as root, remove {path}: {own} replaces it")
                    return False
                say(f"removing {path}: {own} replaces it")
                os.remove(path)
                stale = True
        if (entries or None) != read_text(own):
            if not as_root:
                say(f"run this once as root: it writes the deb-src entries of {own}")
                return False
            write_entries(own, entries)
            stale = True
        try:
            # Entries just written have no lists yet: they are read only after the update.
            listed = {} if stale else {series: listed_sources(version_prefix(series), options)
                                       for series in needed}
            if stale or not all(listed.values()):
                if not as_root:
                    say("run this once as root: the package lists need apt-get update")
                    return False
                if not shell_helper(root, "apt_update_quietly"):
                    say("apt-get update keeps failing")
                    return False
                listed = {series: listed_sources(version_prefix(series), options)
                          for series in needed}
        except MatrixError as error:
            say(str(error))
            return False
    for series, versions in listed.items():
        if versions:
            say(f"{series}: the newest openssl source that apt lists is {versions[0].version} "
                f"({versions[0].index})")
        else:
            say(f"{series}: apt lists no openssl {series} source, even after apt-get update")
    return True
