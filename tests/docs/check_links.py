"""Every relative link and image in README.md and docs/ names a file that exists, and every
#anchor a heading of the page it points to.

    python3 check_links.py ROOT

Prints one line per broken link and exits 1 if there is any.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(path):
    """The page's lines outside fenced code, with their numbers; inline code is blanked out."""
    fenced = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced:
                yield number, re.sub(r"`[^`]*`", "", line)


def anchor(heading):
    """The anchor a heading gets on the usual Markdown hosts: lower case, punctuation dropped,
    spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    for _, line in prose_lines(path):
        match = HEADING.match(line)
        if match:
            name = anchor(match.group(1))
            suffix = 0
            while (f"{name}-{suffix}" if suffix else name) in found:
                suffix += 1
            found.add(f"{name}-{suffix}" if suffix else name)
    return found


def pages(root):
    yield os.path.join(root, "README.md")
    for directory, _, files in os.walk(os.path.join(root, "docs")):
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


def broken_links(root):
    for page in pages(root):
        for number, line in prose_lines(page):
            for target in LINK.findall(line):
                if EXTERNAL.match(target):
                    continue
                path, _, fragment = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) \
                    if path else page
                where = f"{os.path.relpath(page, root)}:{number}"
                if not os.path.exists(resolved):
                    yield f"{where}: {target}: no such file"
                elif fragment and resolved.endswith(".md") and fragment not in anchors(resolved):
                    yield f"{where}: {target}: no heading #{fragment} there"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    broken = list(broken_links(argv[1]))
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
