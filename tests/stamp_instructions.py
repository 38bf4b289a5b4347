#!/usr/bin/python3
"""The fences in the built executables: each stamp of the program holds CPUID and no LFENCE, each
of the twin's LFENCE and no CPUID, in the order barrier then reading at the start and reading then
barrier at the end. Read from objdump's disassembly of the two functions, which must be there as
functions of their own (a stamp inlined into the run has no symbol, and fails the check).

Usage: stamp_instructions.py OBJDUMP PROGRAM TWIN
"""

import re
import subprocess
import sys
from typing import Callable, Dict, List, Optional

# The instructions that fence or read the counter; anything else in a stamp is moves and shifts.
WATCHED = ("cpuid", "lfence", "rdtscp", "rdtsc")
STAMPS = ("cpucyclesS", "cpucyclesE")
FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
INSTRUCTION = re.compile(r"^\s+[0-9a-f]+:\s+(?P<mnemonic>[a-z0-9.]+)\s*(?P<operands>[^/]*)")
# What of an instruction (its mnemonic, its operands) a check keeps, or None to pass it over.
Kept = Callable[[str, str], Optional[str]]


def fences_and_readings(mnemonic: str, operands: str) -> Optional[str]:
    return mnemonic if mnemonic in WATCHED else None


def expected(fence: str) -> Dict[str, List[str]]:
    return {"cpucyclesS": [fence, "rdtsc"], "cpucyclesE": ["rdtscp", fence]}


def stamp_instructions(objdump: str, executable: str,
                       kept: Kept = fences_and_readings) -> Dict[str, List[List[str]]]:
    """Per stamp, what `kept` keeps of the instructions of each function of that name (a list
    per copy)."""
    listing = subprocess.run(
        [objdump, "-d", "-C", "--no-show-raw-insn", executable],
        check=True, capture_output=True, text=True).stdout
    found: Dict[str, List[List[str]]] = {stamp: [] for stamp in STAMPS}
    current: List[str] = []
    for line in listing.splitlines():
        function = FUNCTION.match(line)
        if function is not None:
            # Demangled, a stamp is "cpucyclesS()"; a copy made by the compiler has a suffix.
            name = function.group("name").split("(")[0]
            current = []
            if name in found:
                found[name].append(current)
            continue
        instruction = INSTRUCTION.match(line)
        if instruction is None:
            continue
        token = kept(instruction.group("mnemonic"), instruction.group("operands").strip())
        if token is not None:
            current.append(token)
    return found


def problems(objdump: str, executable: str, fence: str) -> List[str]:
    wanted = expected(fence)
    found = stamp_instructions(objdump, executable)
    messages = []
    for stamp in STAMPS:
        copies = found[stamp]
        if len(copies) != 1:
            messages.append(f"{executable}: {len(copies)} functions {stamp}, not one")
        elif copies[0] != wanted[stamp]:
            messages.append(f"{executable}: {stamp} fences and reads with"
                            f" {' '.join(copies[0]) or 'nothing'}, not {' '.join(wanted[stamp])}")
    return messages


def main(arguments: List[str]) -> int:
    if len(arguments) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    objdump, program, twin = arguments
    messages = problems(objdump, program, "cpuid") + problems(objdump, twin, "lfence")
    for message in messages:
        print(message)
    if not messages:
        print(f"{program}: CPUID stamps; {twin}: LFENCE stamps")
    return 1 if messages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
