"""The commands and prose of README.md and docs/ as a newcomer meets them: every apt-get install
runs without a terminal (-y, or it asks and, with no one to answer, aborts), and every paragraph
ends its sentence or leads into the code block below it.

    python3 check_commands.py ROOT

Prints one line per finding and exits 1 if there is any.
"""

import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
APT_INSTALL = re.compile(r"apt-get(?:\s+-\S+)*\s+install\b([^`\n]*)")
# A paragraph that is not a list, a table, a heading or a quote.
PROSE = re.compile(r"(?![-*|#>]|\d+\.)")
ENDED = re.compile(r"([.:!?)]|[.!?)]\*\*|`)$")


def pages(root):
    yield os.path.join(root, "README.md")
    for directory, _, names in sorted(os.walk(os.path.join(root, "docs"))):
        for name in sorted(names):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


def findings(path):
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    for number, line in enumerate(lines, 1):
        for match in APT_INSTALL.finditer(line):
            if not re.search(r"(^|\s)(-y|--yes|--assume-yes)\b", match.group(0)):
                yield f"{path}:{number}: apt-get install without -y: {match.group(0).strip()}"
    fenced, paragraph = False, []
    for number, line in enumerate(lines + [""], 1):
        if FENCE.match(line):
            fenced, paragraph = not fenced, []
            continue
        if fenced:
            continue
        if line.strip():
            paragraph.append((number, line))
            continue
        following = next((later for later in lines[number:] if later.strip()), "")
        if paragraph and PROSE.match(paragraph[0][1].lstrip()) and not FENCE.match(following):
            last_number, last = paragraph[-1]
            if not ENDED.search(last.rstrip()):
                yield f"{path}:{last_number}: the paragraph stops mid-sentence: ...{last[-50:]}"
        paragraph = []


def main(root):
    found = [finding for path in pages(root) for finding in findings(path)]
    for finding in found:
        print(finding)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
