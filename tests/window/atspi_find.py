"""Finds the program's controls as assistive technology sees them (AT-SPI,
which WebKitGTK feeds from the page's accessibility tree), so a test can
click a button by its role and its shown name instead of by coordinates.

  atspi_find.py at ROLE PATTERN [SECONDS]   centre of the first shown match: "X Y"
  atspi_find.py text PATTERN [SECONDS]      the first shown text matching PATTERN
  atspi_find.py gone PATTERN [SECONDS]      waits until no shown text matches
  atspi_find.py dump                        every named or texted node

ROLE may name several roles apart with "|". PATTERN is a Python regular expression searched in a node's name and in its
text. A node counts as shown when it has an area on the screen. Waiting ends
with status 1 and a dump of what was there on standard error.
"""

import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APPLICATION = "com.tovra.desktop"


def nodes():
    """(role, name, text, extents) of every node of the program's windows."""
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APPLICATION:
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                role = node.get_role_name()
                name = node.get_name() or ""
                text = ""
                interfaces = node.get_interfaces()
                if "Text" in interfaces:
                    text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
                ext = None
                if "Component" in interfaces:
                    ext = node.get_extents(Atspi.CoordType.SCREEN)
                children = [node.get_child_at_index(k) for k in range(node.get_child_count())]
            except gi.repository.GLib.Error:
                # Gone while the page changed: the next look sees the new page.
                continue
            out.append((role, name, text.replace("\ufffc", "").strip(), ext))
            stack.extend(child for child in reversed(children) if child is not None)
    return out


def shown(ext):
    return ext is not None and ext.width > 0 and ext.height > 0 and ext.x >= 0 and ext.y >= 0


def matches(pattern, role_wanted, node):
    role, name, text, ext = node
    if role_wanted is not None and role not in role_wanted.split("|"):
        return False
    return shown(ext) and (pattern.search(name) is not None or pattern.search(text) is not None)


def dump(out):
    for role, name, text, ext in nodes():
        if name or text:
            where = f"{ext.x},{ext.y} {ext.width}x{ext.height}" if ext is not None else "-"
            out.write(f"[{role}] name={name!r} text={text[:120]!r} at {where}\n")


def wait(role, pattern, seconds, want_present=True):
    deadline = time.monotonic() + seconds
    regex = re.compile(pattern)
    while True:
        found = [n for n in nodes() if matches(regex, role, n)]
        if want_present and found:
            return found[0]
        if not want_present and not found:
            return None
        if time.monotonic() > deadline:
            what = "still shown" if not want_present else "not found"
            sys.stderr.write(f"atspi_find: {role or 'text'} /{pattern}/ {what} after {seconds} s; shown:\n")
            dump(sys.stderr)
            sys.exit(1)
        time.sleep(0.25)


def main(argv):
    if len(argv) >= 2 and argv[1] == "dump":
        dump(sys.stdout)
        return
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    command = argv[1]
    if command == "at":
        role, pattern = argv[2], argv[3]
        seconds = float(argv[4]) if len(argv) > 4 else 20
        _, _, _, ext = wait(role, pattern, seconds)
        print(ext.x + ext.width // 2, ext.y + ext.height // 2)
    elif command == "text":
        seconds = float(argv[3]) if len(argv) > 3 else 20
        _, name, text, _ = wait(None, argv[2], seconds)
        print(text if re.search(argv[2], text) else name)
    elif command == "gone":
        seconds = float(argv[3]) if len(argv) > 3 else 20
        wait(None, argv[2], seconds, want_present=False)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
