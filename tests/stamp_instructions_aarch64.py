#!/usr/bin/python3
"""The stamps of the aarch64 program: each of cpucyclesS and cpucyclesE is a function of its own
whose instructions are an ISB, the read of CNTVCT_EL0 and an ISB, in that order, then its return:
no call, no branch, no other barrier or counter read. Read from the target's objdump of the
built program (a stamp inlined into the run has no symbol, and fails the check).

Usage: stamp_instructions_aarch64.py OBJDUMP PROGRAM
"""

import re
import sys

# The disassembly is read as the x86-64 check reads it; only what is kept of it differs.
from stamp_instructions import STAMPS, stamp_instructions

# Every control transfer of A64 but the return that ends the function, and the other barriers
# and counter registers that would say the stamp is not the one meant.
BRANCHES = re.compile(r"^(b|bl|blr|br|b\..*|bc\..*|cbz|cbnz|tbz|tbnz|ret.+|eret|svc|hvc|brk)$")
WATCHED = re.compile(r"^(isb|dsb|dmb|sb)$")
WANTED = ["isb", "mrs cntvct_el0", "isb", "ret"]


def barriers_readings_and_branches(mnemonic: str, operands: str) -> str | None:
    """Barriers, counter reads (the register named), branches and the return."""
    if mnemonic.startswith("mrs"):
        return f"mrs {operands.split(',')[-1].strip().lower()}"
    if WATCHED.match(mnemonic) or BRANCHES.match(mnemonic) or mnemonic == "ret":
        return mnemonic
    return None


def problems(objdump: str, executable: str) -> list[str]:
    found = stamp_instructions(objdump, executable, barriers_readings_and_branches)
    messages = []
    for stamp in STAMPS:
        copies = found[stamp]
        if len(copies) != 1:
            messages.append(f"{executable}: {len(copies)} functions {stamp}, not one")
        elif copies[0] != WANTED:
            messages.append(f"{executable}: {stamp} holds {', '.join(copies[0]) or 'nothing'},"
                            f" not {', '.join(WANTED)}")
    return messages


def main(arguments: list[str]) -> int:
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    objdump, program = arguments
    messages = problems(objdump, program)
    for message in messages:
        print(message)
    if not messages:
        print(f"{program}: ISB, CNTVCT_EL0, ISB stamps")
    return 1 if messages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
