"""The matrix's own apt state, under the library cache (private_root): its deb-src entries,
derived from apt's own view of the system's sources, its package lists and its cache. The
system's sources are only read: `apt-get indextargets` says which entries apt uses (both formats,
disabled ones left out, Dir::Etc and APT_CONFIG honoured), python3-apt reads their options; the
private state's lists then give the source package's versions. Nothing under the system's
/etc/apt or /var/lib/apt is written, but for the removal of the files that earlier versions
wrote there."""

import functools
import os
import platform
import re
import subprocess
import tempfile
import textwrap
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass

import apt_pkg
from aptsources.sourceslist import Deb822SourceEntry, SourceEntry, SourcesList

from .locks import locked
from .messages import MatrixError, say
from .series import SERIES, every_suite, version_prefix

OWN_FILE = "openssl_rng-src.sources"
# What earlier versions wrote into the system's sources.list.d: the last one's file and the
# scripts' files before it.
EARLIER_FILES = (OWN_FILE, "openssl_rng-matrix-src.sources", "openssl_rng-bookworm-src.sources")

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
    # init_config sets only what is unset: the private state's directories would stay.
    apt_pkg.config.clear("Dir")
    apt_pkg.init_config()
    for key, value in options.items():
        apt_pkg.config.set(key, value)


def sources_parts() -> str:
    return apt_pkg.config.find_dir("Dir::Etc::sourceparts")


def own_files() -> list[str]:
    """The files that earlier versions wrote into the system's sources (after init_config)."""
    return [os.path.join(sources_parts(), name) for name in EARLIER_FILES]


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
    # Without its binary caches, which apt would otherwise write into the system's Dir::Cache.
    command = ["apt-get", "indextargets", "--no-release-info", "-o", "Dir::Cache::pkgcache=",
               "-o", "Dir::Cache::srcpkgcache=", *apt_arguments(options)]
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
    """The suites of each stanza, keyed by the system's entry whose URI and keys they take: a
    deb-src entry of the system's for that very suite, else its entry for its release ("") or
    its security updates ("-security"); and the suites that none can serve: of other releases
    (missing) or -security suites (no_security)."""
    groups: dict[tuple[str, str | None, str | None], list[str]]
    missing: list[str]
    no_security: list[str]


def plan(codename: str, suites: Sequence[str], targets: Sequence[Target],
         own: Sequence[str]) -> Plan:
    """The files OWN (earlier versions' own) count as no entry of the system's."""
    system = [target for target in targets if target.file not in own]
    served: dict[str, Target] = {}
    for target in system:
        if target.type == "deb-src" and target.component == "main":
            served.setdefault(target.suite, target)
    origin: dict[str, Target] = {}
    for target in system:
        for role in ("", "-security"):
            if target.suite == codename + role:
                origin.setdefault(role, target)
    result = Plan({}, [], [])
    for suite in suites:
        role = "-security" if suite.endswith("-security") else ""
        # The user's own choice of mirror for the suite, where there is one.
        chosen = served.get(suite) or origin.get(role)
        if chosen is None:
            (result.no_security if role else result.missing).append(suite)
            continue
        result.groups.setdefault((chosen.uri, chosen.signed_by, chosen.trusted), []).append(suite)
    return result


def deb_src_stanzas(codename: str, suites: Sequence[str], targets: Sequence[Target],
                    own: Sequence[str]) -> str:
    """deb822 deb-src stanzas (main) for SUITES, each with the URIs and keys that plan gives."""
    chosen = plan(codename, suites, targets, own)
    if chosen.missing:
        raise MatrixError(f"no enabled entry for {codename} in the apt sources to take the URIs "
                          f"of {' '.join(chosen.missing)} from")
    stanzas = []
    for (uri, signed_by, trusted), wanted in chosen.groups.items():
        stanza = ("Types: deb-src\n" + stanza_field("URIs", uri)
                  + stanza_field("Suites", " ".join(wanted)) + "Components: main\n")
        if signed_by:
            stanza += stanza_field("Signed-By", signed_by)
        if trusted:
            stanza += stanza_field("Trusted", trusted)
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


def private_root(cache: str) -> str:
    """The matrix's own apt state: its sources, lists and cache, beside the libraries."""
    return os.path.join(cache, "apt")


def private_config(cache: str) -> str:
    return os.path.join(private_root(cache), "apt.conf")


def private_sources(cache: str) -> str:
    return os.path.join(private_root(cache), "sources.list.d", OWN_FILE)


def private_lists(cache: str) -> str:
    return os.path.join(private_root(cache), "lists")


def private_arguments(cache: str) -> list[str]:
    """apt-get's arguments for the private state: read after the system's configuration, so
    that its proxy, keys and other settings still hold."""
    return ["-c", private_config(cache)]


def private_config_text(cache: str) -> str:
    here = private_root(cache)
    # The system's update hooks (PackageKit, AppStream...) are about the system's lists, and
    # would write outside the cache.
    return textwrap.dedent(f"""\
        // Written by openssl-matrix: its own apt state, so that the system's is never written.
        Dir::Etc::sourcelist "{here}/sources.list";
        Dir::Etc::sourceparts "{here}/sources.list.d/";
        Dir::State::lists "{here}/lists/";
        Dir::Cache "{here}/cache/";
        Dir::Cache::archives "{here}/cache/archives/";
        #clear APT::Update::Pre-Invoke;
        #clear APT::Update::Post-Invoke;
        #clear APT::Update::Post-Invoke-Success;
        """)


def write_whole(path: str, text: str) -> None:
    """Writes PATH whole, where it differs, so that a reader never sees half of it."""
    if read_text(path) == text:
        return
    descriptor, temporary = tempfile.mkstemp(prefix=".openssl_rng.", dir=os.path.dirname(path))
    with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
        stream.write(text)
    # Readable by apt's own unprivileged user, which downloads.
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def prepare_private(cache: str) -> None:
    """The private state's directories and configuration (under the cache's apt.lock)."""
    here = private_root(cache)
    for directory in ("sources.list.d", "lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(here, directory), exist_ok=True)
    write_whole(private_config(cache), private_config_text(cache))
    write_whole(os.path.join(here, "sources.list"), "")


def use_private(cache: str, options: AptOptions | None = None) -> None:
    """python3-apt's configuration: the system's, then the private state's."""
    init_config(options or {})
    apt_pkg.read_config_file(apt_pkg.config, private_config(cache))


def waiting(cache: str) -> str:
    return f"waiting for another run's use of the matrix's apt state in {private_root(cache)}"


def listed_sources(prefix: str, cache: str, options: AptOptions | None = None) -> list[Listed]:
    """The versions of Debian's openssl source package that the private state lists and that
    begin with PREFIX, newest first, each with the first index that lists it. None where it has
    no source index at all: no entries, or lists not yet updated since they were written."""
    if not os.path.exists(private_config(cache)):
        return []
    use_private(cache, options)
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
        raise MatrixError(f"apt cannot read the matrix's source indexes in "
                          f"{private_root(cache)}: {error}") from None
    return [Listed(version, found[version])
            for version in sorted(found, key=VersionKey, reverse=True)]


def source_versions(prefix: str, cache: str) -> list[str]:
    """The versions of listed_sources alone, read while no other run updates the lists."""
    if not os.path.exists(private_config(cache)):
        return []
    with locked(os.path.join(cache, "apt.lock"), waiting(cache)):
        return [listed.version for listed in listed_sources(prefix, cache)]


def listed_suites(version: str, cache: str) -> list[str]:
    """The suite of the index that lists exactly VERSION of the openssl source package (its
    first, as listed_sources keeps), or none where no index lists it."""
    if not os.path.exists(private_config(cache)):
        return []
    with locked(os.path.join(cache, "apt.lock"), waiting(cache)):
        found = [listed.index for listed in listed_sources(version, cache)
                 if listed.version == version]
    # "URI SUITE/COMPONENT Sources": the suite is all but the last part of the second word.
    return [words[1].rsplit("/", 1)[0] for index in found if len(words := index.split()) > 1]


def read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8") as stream:
            return stream.read()
    except OSError:
        return None


# Fields of the stanzas that earlier versions wrote into the system's sources, and nothing else.
OWN_FIELDS = {"types", "uris", "suites", "components", "signed-by", "trusted"}


def written_by_earlier_versions(text: str) -> bool:
    """Whether TEXT is a file of deb-src stanzas for the matrix's suites alone, main alone, as
    earlier versions wrote into the system's sources: anything else there is the user's."""
    stanzas = [part for part in text.split("\n\n") if part.strip()]
    if not stanzas:
        return False
    for part in stanzas:
        try:
            section = apt_pkg.TagSection(part.strip("\n") + "\n")
        except (SystemError, ValueError):
            return False
        fields = {key.lower(): section[key] for key in section.keys()}
        if (set(fields) - OWN_FIELDS or fields.get("types") != "deb-src"
                or fields.get("components") != "main"
                or not set(fields.get("suites", "").split()) <= set(every_suite())
                or not fields.get("suites") or not fields.get("uris")):
            return False
    return True


def remove_earlier_files(paths: Sequence[str], private: str) -> None:
    """The files that earlier versions left in the system's sources, removed (as root), each
    said in one line."""
    for path in paths:
        text = read_text(path)
        if text is None:
            continue
        if not written_by_earlier_versions(text):
            say(f"leaving {path}: it holds more than the deb-src entries that earlier versions of "
                "this script wrote there")
            continue
        if os.geteuid() != 0:
            say(f"as root, remove {path}: earlier versions of this script wrote it; the "
                f"system's apt-get update still reads it, and the matrix uses {private} now")
            continue
        os.remove(path)
        say(f"removed {path}, which earlier versions of this script wrote: the matrix's apt "
            f"sources are in {private} now")


@dataclass(frozen=True)
class Refusal:
    """A suite whose Release file apt refused: why, and what the user can do about it."""
    suite: str
    uri: str
    reason: str
    remedy: str


REFUSALS = [
    (re.compile(r"Release file for (\S+)/dists/(\S+?)/(?:In)?Release is expired"
                r"(?: \(invalid since ([^)]*)\))?"),
     "its Release file is expired{since}",
     "try again later, once the mirror has a newer one, or choose another mirror in the "
     "system's apt sources"),
    (re.compile(r"Release file for (\S+)/dists/(\S+?)/(?:In)?Release is not valid yet"
                r"(?: \(invalid for another ([^)]*)\))?"),
     "its Release file is not valid yet{since}",
     "check this machine's clock and date, or try again later"),
    (re.compile(r"GPG error: (\S+) (\S+) (?:In)?Release: .*?(NO_PUBKEY \S+)"),
     "its Release file is signed by a key that apt does not have ({since})",
     "install the archive's keyring (debian-archive-keyring) or choose another mirror in the "
     "system's apt sources"),
    (re.compile(r"The repository '(\S+) (\S+) (?:In)?Release' is not signed"),
     "its Release file is not signed{since}",
     "choose a mirror in the system's apt sources that signs it"),
    (re.compile(r"The repository '(\S+) (\S+) (?:In)?Release' does not have a Release file"),
     "the mirror has no Release file for it{since}",
     "choose a mirror in the system's apt sources that serves it"),
]


def refusals(output: str) -> dict[str, Refusal]:
    """The suites whose Release file apt refused, by suite, from apt-get update's output; the
    first reason found for a suite is its own (a missing key also leaves it unsigned)."""
    found: dict[str, Refusal] = {}
    for line in output.splitlines():
        for pattern, reason, remedy in REFUSALS:
            if match := pattern.search(line):
                uri, suite, detail = match[1], match[2], match[3] if pattern.groups > 2 else None
                if pattern.pattern.startswith("GPG"):
                    since = detail or ""
                else:
                    since = f" (for another {detail})" if detail and "valid yet" in reason else (
                        f" (since {detail} ago)" if detail else "")
                found.setdefault(suite, Refusal(suite, uri, reason.format(since=since), remedy))
    return found


UPDATE_ATTEMPTS = 3
UPDATE_PAUSE = 15.0


def update_lists(cache: str) -> dict[str, Refusal]:
    """apt-get update of the private state, tried again where it fails for a reason that may
    pass (a mirror's hiccup); the suites refused for one that will not pass without the user
    are returned, the other suites' lists updated all the same."""
    say(f"updating the matrix's package lists in {private_lists(cache)}")
    errors: list[str] = []
    for attempt in range(1, UPDATE_ATTEMPTS + 1):
        result = subprocess.run(["apt-get", *private_arguments(cache), "update", "-qq"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        output = result.stdout + result.stderr
        refused = refusals(output)
        # A refused suite fails the whole update; the others are written all the same.
        errors = [line[3:] for line in output.splitlines() if line.startswith("E: ")
                  and not any(pattern.search(line) for pattern, _, _ in REFUSALS)
                  and not line.startswith("E: Some index files failed to download")]
        if result.returncode == 0 or (refused and not errors):
            return refused
        if attempt < UPDATE_ATTEMPTS:
            say(f"apt-get update failed (attempt {attempt} of {UPDATE_ATTEMPTS}): "
                f"{(errors or [output.strip() or 'no message'])[0]}; trying again in "
                f"{UPDATE_PAUSE:.0f} s")
            time.sleep(UPDATE_PAUSE)
    raise MatrixError(f"apt-get update of the matrix's package lists failed {UPDATE_ATTEMPTS} "
                      f"times: {(errors or ['no message'])[0]}")


def series_of_suite(suite: str) -> str:
    return next(series for series, suites in SERIES.items() if suite in suites)


def no_builds(series: str) -> str | None:
    return None


def sources_ready(needed: Sequence[str], cache: str, options: AptOptions | None = None,
                  built: Callable[[str], str | None] = no_builds) -> None:
    """Makes sure that the matrix's private apt state (private_root) lists the source packages
    of the series NEEDED: writes its deb-src entries, taken from the system's sources (which are
    only read), where they are missing or old, removes the files that earlier versions left in
    the system's sources, and updates the private lists where that changed something or a
    series has no version listed; then says, for each series, the newest version listed and
    whether a -security suite is missing. Raises a MatrixError, one line, where a series NEEDED
    has neither a version listed nor a build in the cache (BUILT gives a series' build, or
    None)."""
    options = options or {}
    cache_builds = all(built(series) for series in needed)
    try:
        release = codename()
        targets = enabled_targets(options)
        earlier = own_files()
        entries = deb_src_stanzas(release, every_suite(), targets, earlier)
        lacking = plan(release, every_suite(), targets, earlier).no_security
    except MatrixError as error:
        if not cache_builds:
            raise
        say(f"{error}; the run uses the builds already in {cache}")
        return
    for line in security_warnings(release, needed, lacking):
        say(line)
    try:
        os.makedirs(cache, exist_ok=True)
    except OSError as error:
        raise MatrixError(f"cannot write to {cache}: {error.strerror}") from None
    refused: dict[str, Refusal] = {}
    # One run at a time writes the private state and updates its lists.
    with locked(os.path.join(cache, "apt.lock"), waiting(cache)):
        remove_earlier_files(earlier, private_root(cache))
        try:
            prepare_private(cache)
            stale = read_text(private_sources(cache)) != entries
            write_whole(private_sources(cache), entries)
            # Entries just written have no lists yet: they are read only after the update.
            listed = {} if stale else {series: listed_sources(version_prefix(series), cache,
                                                              options)
                                       for series in needed}
            if stale or not all(listed.values()):
                refused = update_lists(cache)
                listed = {series: listed_sources(version_prefix(series), cache, options)
                          for series in needed}
        except (MatrixError, OSError) as error:
            message = str(error) if isinstance(error, MatrixError) else (
                f"cannot write the matrix's apt state in {private_root(cache)}: "
                f"{error.strerror}")
            if not cache_builds:
                raise MatrixError(message) from None
            say(f"{message}; the run uses the builds already in {cache}")
            return
    fatal = []
    for suite, refusal in refused.items():
        series = series_of_suite(suite)
        cause = f"{suite}: apt refuses the mirror's {suite} ({refusal.uri}): {refusal.reason}"
        if series not in needed:
            say(f"{cause}; this run needs no {series}, which comes from it ({refusal.remedy})")
        elif listed.get(series):
            say(f"{cause}; {series} is built from the other suites that list it "
                f"({' '.join(s for s in SERIES[series] if s not in refused)}); to have {suite}'s "
                f"too, {refusal.remedy}")
        elif prefix := built(series):
            say(f"{cause}; the run uses the {series} build already in {prefix}; for a newer "
                f"one, {refusal.remedy}")
        else:
            fatal.append(f"{cause}, and no other suite lists an openssl {series} source: "
                         f"{refusal.remedy}, or leave {series} out of the run")
    for line in fatal[:-1]:
        say(line)
    if fatal:
        raise MatrixError(fatal[-1])
    for series, versions in listed.items():
        if versions:
            say(f"{series}: the newest openssl source that apt lists is {versions[0].version} "
                f"({versions[0].index})")
        elif series not in {series_of_suite(suite) for suite in refused}:
            say(f"{series}: the matrix's apt sources list no openssl {series} source, even "
                "after apt-get update")
