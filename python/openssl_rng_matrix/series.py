"""The libcrypto series that come from Debian's openssl source packages, and the suites that
serve each."""

SERIES: dict[str, tuple[str, ...]] = {
    "1.1.1": ("bullseye", "bullseye-security"),
    "3.0": ("bookworm", "bookworm-security"),
    "3.5": ("trixie", "trixie-security"),
    "3.6": ("forky", "forky-security", "sid"),
    "4.0": ("experimental",),
}


def series_of(version: str) -> str:
    """1.1.1w belongs to 1.1.1, 3.5.7 to 3.5 (Debian's versions too: 3.5.7-1~deb13u2)."""
    parts = version.split(".")
    return "1.1.1" if parts[0] == "1" else ".".join(parts[:2])


def version_prefix(series: str) -> str:
    """The start of every version of a series: "1.1.1" for 1.1.1, "3.6." for 3.6 (so that 3.6
    does not take a 3.60)."""
    return series if series == "1.1.1" else series + "."


def every_suite() -> list[str]:
    return [suite for suites in SERIES.values() for suite in suites]
