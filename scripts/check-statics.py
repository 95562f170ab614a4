#!/usr/bin/env python3
"""Refuses a function-local `static` that is not const: a cache or slot
hidden in a function lives for the whole process with no owner to make,
reset or end it. State belongs to an object someone owns. A `static` at
namespace or class scope, a static function and a function-local
`static const` / `static constexpr` are fine. platform/ (the system's own
process-wide facilities) and the crash handler (which may run when no owner
is left) are exempt; so are tests and benchmarks, which are not searched.

It also refuses a preprocessor conditional (#if, #ifdef, #else, ...) in a
library's table of texts (a texts.inc, platform/ included): the export
writes every row of the table, so a row left out on one system would go
unchecked against its translations; a row worded for each OS is a
TOVRA_TEXT_OS / TOVRA_PATTERN_OS row.

Usage: check-statics.py [ROOT]   (ROOT defaults to this repository)
Prints each one as FILE:LINE: the line, and exits 1 when there is one.
"""

import os
import re
import sys

# The folders searched, and the files that may keep such a static.
SEARCHED = ("common", "desktop", "awg-service")
EXEMPT_FILES = {"desktop/app/startup_crash_log.cpp"}
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIPPED_DIRS = {"node_modules", "dist"}
# The tables of texts, searched in these folders.
TEXT_TABLE_FOLDERS = SEARCHED + ("platform",)
TEXT_TABLE_NAME = "texts.inc"
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef|else|endif)\b")

TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|->|\S")


def strip(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked, newlines kept so line numbers hold."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "\n":
            out.append(c)
            at_line_start = True
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + "".join(ch for ch in text[i:end] if ch == "\n"))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000, 0xFF'FF) is no literal; U'x' is one.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                start = i
                while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_."):
                    start -= 1
                if text[start].isdigit():
                    out.append(c)
                    i += 1
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    """(token, line) pairs."""
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        yield m.group(0), line


def drop_leading(statement):
    """The statement without what may stand before its first word: access
    labels, attributes and template heads."""
    s = list(statement)
    changed = True
    while changed and s:
        changed = False
        if len(s) >= 2 and s[0] in ("public", "private", "protected") and s[1] == ":":
            s = s[2:]
            changed = True
        elif s[0] == "template" and len(s) > 1 and s[1] == "<":
            depth, k = 0, 1
            while k < len(s):
                depth += {"<": 1, ">": -1}.get(s[k], 0)
                k += 1
                if depth == 0:
                    break
            s = s[k:]
            changed = True
        elif s[:2] == ["[", "["]:
            k = 2
            while k + 1 < len(s) and s[k:k + 2] != ["]", "]"]:
                k += 1
            s = s[k + 2:]
            changed = True
        elif s[0] in ("export", "inline", "typedef"):
            s = s[1:]
            changed = True
    return s


def scope_of(statement):
    """What a brace opened after these tokens holds: 'namespace', 'type'
    (class, struct, union, enum) or 'code' (a function body, a lambda, an
    initializer, which can hold no class or namespace member)."""
    s = drop_leading(statement)
    if not s:
        return "code"
    if s[0] in ("namespace", "extern"):
        return "namespace"
    if s[0] in ("class", "struct", "union", "enum") and "(" not in s and "=" not in s:
        return "type"
    return "code"


def is_const_declaration(decl):
    """Whether the declaration after `static` declares a constant: constexpr,
    or a `const` that is not the pointee's of a pointer or reference."""
    if "constexpr" in decl:
        return True
    for k in range(len(decl) - 1, -1, -1):
        if decl[k] == "const":
            return not any(t in ("*", "&", "&&") for t in decl[k + 1:])
    return False


def declaration_after(toks, start):
    """The tokens of the declaration after `static`, up to its name's end."""
    decl = []
    angle = 0
    for tok, _ in toks[start + 1:]:
        if tok == "<":
            angle += 1
        elif tok == ">":
            angle -= 1
        elif angle <= 0 and tok in ("=", ";", "{", "(", "[", ":"):
            break
        decl.append(tok)
    return decl


def find(text):
    """(line, declaration text) of each non-const function-local static."""
    toks = list(tokens(strip(text)))
    found = []
    scopes = ["namespace"]
    statement = []
    for k, (tok, line) in enumerate(toks):
        if tok == "{":
            inner = "code" if scopes[-1] == "code" else scope_of(statement)
            scopes.append(inner)
            statement = []
        elif tok == "}":
            if len(scopes) > 1:
                scopes.pop()
            statement = []
        elif tok == ";":
            statement = []
        else:
            if tok == "static" and scopes[-1] == "code":
                decl = declaration_after(toks, k)
                if not is_const_declaration(decl):
                    found.append((line, " ".join(["static"] + decl)))
            statement.append(tok)
    return found


def files(root):
    for top in SEARCHED:
        base = os.path.join(root, top)
        for folder, dirs, names in os.walk(base):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def text_tables(root):
    for top in TEXT_TABLE_FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            if TEXT_TABLE_NAME in names:
                yield os.path.relpath(os.path.join(folder, TEXT_TABLE_NAME), root).replace(os.sep, "/")


def conditionals(text):
    """The lines (numbered from 1) of `text` that are a preprocessor
    conditional; a line that continues the one before is not one."""
    found = []
    continued = False
    for number, line in enumerate(text.splitlines(), 1):
        if not continued and CONDITIONAL.match(line):
            found.append((number, line.strip()))
        continued = line.endswith("\\")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    bad = 0
    for rel in text_tables(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, shown in conditionals(text):
            print(
                f"{rel}:{line}: {shown}: a table of texts holds no preprocessor conditional; "
                "a row worded for each OS is a TOVRA_TEXT_OS / TOVRA_PATTERN_OS row (scripts/check-statics.py)"
            )
            bad = 1
    for rel in files(root):
        if rel in EXEMPT_FILES:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines = text.splitlines()
        for line, _ in find(text):
            shown = lines[line - 1].strip()
            print(f"{rel}:{line}: {shown}: a function-local static needs an owner (scripts/check-statics.py)")
            bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
