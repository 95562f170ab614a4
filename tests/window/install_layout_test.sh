#!/usr/bin/env bash
# The installed program (cmake --install into a folder of its own): bin/
# with the program stripped of its debug information, the checked cores in lib/tovra-desktop/core/ (owner-writable only), a
# desktop entry that desktop-file-validate accepts and names the installed
# icon, and the installed program finding its cores from where it sits: its
# setup step copies the sing-box it verified into the data folder's core/.
# Run on a display and a session bus of its own (xvfb-run, dbus-run-session).
#
#   install_layout_test.sh BUILD_DIR SING_BOX_SHA256
set -euo pipefail

build="$1"
sha="$2"
# The session's folders, fail, start_program and quit_from_tray.
# shellcheck source=tests/window/desktop_session.sh
source "$(dirname "$0")/desktop_session.sh"
begin_session "FAIL: "
unset TOVRA_SAFE_UI_QA

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1 || fail "cmake --install failed: $(tail -5 "$work/install.txt")"
bin="$prefix/bin/tovra_desktop"
[ -x "$bin" ] || fail "no bin/tovra_desktop"
readelf -S -W "$bin" >"$work/sections.txt" || fail "readelf could not read the installed program"
if grep -q -E '\.(debug_|symtab)' "$work/sections.txt"; then
  fail "the installed program is not stripped ($(stat -c %s "$bin") bytes): $(grep -o -E '\.(debug_[a-z_]+|symtab)' "$work/sections.txt" | paste -sd ' ')"
fi
core="$prefix/lib/tovra-desktop/core/sing-box"
[ -x "$core" ] || fail "no lib/tovra-desktop/core/sing-box"
[ "$(sha256sum "$core" | cut -d' ' -f1)" = "$sha" ] || fail "the installed sing-box is not the pinned one"
for f in "$core" "$(dirname "$core")"; do
  [ "$(stat -c '%a' "$f")" = 755 ] || fail "$f has mode $(stat -c '%a' "$f")"
done
entry="$prefix/share/applications/com.tovra.desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
icon="$(sed -n 's/^Icon=//p' "$entry")"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no hicolor icon named $icon"
grep -q '^Exec=tovra_desktop' "$entry" || fail "the entry does not start tovra_desktop"

# Started from there, as a user would, with nothing in its data folder.
start_program
data_core="$XDG_DATA_HOME/TovraDesktopData/core/sing-box"
for _ in $(seq 1 100); do [ -f "$data_core" ] && break; sleep 0.1; done
[ -f "$data_core" ] || fail "the installed program did not find its sing-box (nothing copied into the data folder)"
[ "$(sha256sum "$data_core" | cut -d' ' -f1)" = "$sha" ] || fail "the copied sing-box is not the pinned one"
quit_from_tray
echo "ok: installed layout, desktop entry and icon; the installed program found and verified its cores"
