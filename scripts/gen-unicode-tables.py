#!/usr/bin/env python3
"""Writes common/text/unicode_tables.inc from the Unicode Character Database.

    python3 scripts/gen-unicode-tables.py [UCD_DIR]    default: /usr/share/unicode

UCD_DIR holds UnicodeData.txt, SpecialCasing.txt and DerivedCoreProperties.txt
(Debian's unicode-data package). The output depends on those files only.
"""

import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(REPO, "common", "text", "unicode_tables.inc")
EXPECTED_VERSION = "15.0.0"

# Shape of a packed lower-casing run (see unicode_case.cpp).
FIRST_BITS = 21
STEP2_BIT = 1 << 21
SPECIAL_BIT = 1 << 22
COUNT_SHIFT = 24
MAX_COUNT = 256


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield line


def file_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.search(r"-(\d+\.\d+\.\d+)\.txt", first)
    return m.group(1) if m else None


def utf8_len(cp):
    return 1 if cp < 0x80 else 2 if cp < 0x800 else 3 if cp < 0x10000 else 4


def lower_mappings(ucd):
    """Code point -> tuple of lower-case code points, only where it changes."""
    lower = {}
    for line in read_lines(os.path.join(ucd, "UnicodeData.txt")):
        fields = line.split(";")
        if fields[13]:
            lower[int(fields[0], 16)] = (int(fields[13], 16),)
    final_sigma = []
    for line in read_lines(os.path.join(ucd, "SpecialCasing.txt")):
        fields = [f.strip() for f in line.split(";")]
        cp = int(fields[0], 16)
        conditions = fields[4] if len(fields) > 4 else ""
        if conditions:
            # Language-sensitive mappings are not applied; Final_Sigma is
            # handled in code, so it must stay the only other condition.
            words = conditions.split()
            if re.fullmatch(r"[a-z]{2,3}", words[0]):
                continue
            if words != ["Final_Sigma"]:
                sys.exit(f"unexpected SpecialCasing condition {conditions!r} for {cp:04X}")
            final_sigma.append(cp)
            continue
        mapped = tuple(int(x, 16) for x in fields[1].split())
        if mapped == (cp,):
            lower.pop(cp, None)
        else:
            lower[cp] = mapped
    if final_sigma != [0x03A3]:
        sys.exit(f"Final_Sigma is expected on U+03A3 only, found {final_sigma}")
    for cp, mapped in lower.items():
        # The output buffer is sized for at most 3 bytes out per 2 bytes in.
        if 2 * sum(utf8_len(c) for c in mapped) > 3 * utf8_len(cp):
            sys.exit(f"lower-case of U+{cp:04X} grows more than 1.5 times")
        if len(mapped) > 3:
            sys.exit(f"lower-case of U+{cp:04X} has more than 3 code points")
        if cp < 0x80 and (mapped != (cp + 0x20,) or not 0x41 <= cp <= 0x5A):
            sys.exit(f"ASCII fast path does not hold for U+{cp:04X}")
    return lower


def core_property(ucd, name):
    """Sorted, merged [first, last] ranges of one DerivedCoreProperties property."""
    ranges = []
    for line in read_lines(os.path.join(ucd, "DerivedCoreProperties.txt")):
        fields = [f.strip() for f in line.split(";")]
        if fields[1] != name:
            continue
        bounds = fields[0].split("..")
        first = int(bounds[0], 16)
        last = int(bounds[-1], 16)
        ranges.append((first, last))
    if not ranges:
        sys.exit(f"property {name} not found")
    ranges.sort()
    merged = [list(ranges[0])]
    for first, last in ranges[1:]:
        if first <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    return merged


def lower_runs(lower):
    """Packs the mappings into runs of code points first, first+step, ... that
    share one delta; code points between them (step 2) have no mapping."""
    simple = {cp: m[0] - cp for cp, m in lower.items() if len(m) == 1}
    specials = sorted(cp for cp, m in lower.items() if len(m) > 1)
    runs = []  # (first, count, step, value, is_special)
    for cp in specials:
        runs.append((cp, 1, 1, specials.index(cp), True))
    cps = sorted(simple)
    i = 0
    while i < len(cps):
        first = cps[i]
        delta = simple[first]
        step = 1
        if simple.get(first + 1) != delta and simple.get(first + 2) == delta and first + 1 not in lower:
            step = 2
        count = 1
        while count < MAX_COUNT:
            nxt = first + count * step
            if simple.get(nxt) != delta:
                break
            if step == 2 and nxt - 1 in lower:
                break
            count += 1
        runs.append((first, count, step, delta, False))
        i += 1
        while i < len(cps) and cps[i] < first + (count - 1) * step + 1:
            i += 1
    runs.sort()
    for a, b in zip(runs, runs[1:]):
        if a[0] + (a[1] - 1) * a[2] >= b[0]:
            sys.exit(f"overlapping runs at U+{a[0]:04X}")
    # Every mapping must come back out of the runs.
    for first, count, step, value, special in runs:
        for k in range(count):
            cp = first + k * step
            got = lower[cp] if special else (cp + value,)
            if lower.get(cp) != got:
                sys.exit(f"run at U+{first:04X} is wrong for U+{cp:04X}")
    if sum(r[1] for r in runs) != len(lower):
        sys.exit("runs do not cover every mapping")
    return runs, [lower[cp] for cp in specials]


def format_rows(items, per_line, indent="    "):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(lines)


def boundaries(name, ranges):
    values = []
    for first, last in ranges:
        values += [first, last + 1]
    items = [f"0x{v:06X}" for v in values]
    return (f"// {name}: {len(ranges)} ranges, as sorted start / end+1 boundaries.\n"
            f"inline constexpr std::uint32_t k{name}Bounds[] = {{\n"
            f"{format_rows(items, 8)}\n}};\n")


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    for name in ("UnicodeData.txt", "SpecialCasing.txt", "DerivedCoreProperties.txt"):
        if not os.path.exists(os.path.join(ucd, name)):
            sys.exit(f"{os.path.join(ucd, name)} is missing (apt-get install unicode-data)")
    for name in ("SpecialCasing.txt", "DerivedCoreProperties.txt"):
        version = file_version(os.path.join(ucd, name))
        if version != EXPECTED_VERSION:
            sys.exit(f"{name} is Unicode {version}, expected {EXPECTED_VERSION}")

    lower = lower_mappings(ucd)
    runs, specials = lower_runs(lower)
    alphabetic = core_property(ucd, "Alphabetic")
    cased = core_property(ucd, "Cased")
    case_ignorable = core_property(ucd, "Case_Ignorable")

    run_items = []
    for first, count, step, value, special in runs:
        word = first | ((count - 1) << COUNT_SHIFT)
        if step == 2:
            word |= STEP2_BIT
        if special:
            word |= SPECIAL_BIT
        run_items.append(f"{{0x{word:08X}u, {value}}}")
    special_items = []
    for mapped in specials:
        padded = list(mapped) + [0] * (3 - len(mapped))
        special_items.append("{{" + ", ".join(f"0x{c:04X}" for c in padded) + "}}")

    major_minor = EXPECTED_VERSION.rsplit(".", 1)[0]
    out = f"""// Generated from the Unicode {major_minor} Character Database (UnicodeData.txt,
// SpecialCasing.txt, DerivedCoreProperties.txt of Debian's unicode-data
// package) by scripts/gen-unicode-tables.py. Do not edit; regenerate with
//   python3 scripts/gen-unicode-tables.py [/usr/share/unicode]
// Included by unicode_case.cpp only.

// Lower-case mappings: {len(lower)} code points in {len(runs)} runs, sorted by first
// code point. Packed word: bits 0-20 first code point, bit 21 step 2 (else 1),
// bit 22 multi-code-point mapping (value indexes kLowerSpecial, else value is
// the delta), bits 24-31 count - 1.
inline constexpr LowerRun kLowerRuns[] = {{
{format_rows(run_items, 4)}
}};

// Unconditional multi-code-point lower-case mappings (SpecialCasing), padded with 0.
inline constexpr LowerSpecial kLowerSpecial[] = {{
{format_rows(special_items, 4)}
}};

{boundaries("Alphabetic", alphabetic)}
{boundaries("Cased", cased)}
{boundaries("CaseIgnorable", case_ignorable)}"""
    with open(OUTPUT, "w", encoding="utf-8", newline="\n") as f:
        f.write(out)
    print(f"wrote {os.path.relpath(OUTPUT, REPO)}: {len(runs)} lower-case runs, "
          f"{len(alphabetic)}/{len(cased)}/{len(case_ignorable)} Alphabetic/Cased/Case_Ignorable ranges")


if __name__ == "__main__":
    main()
