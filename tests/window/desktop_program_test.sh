#!/usr/bin/env bash
# The desktop program as a user starts it, on a display and a session bus of
# its own (run under dbus-run-session and xvfb-run): its window shows the
# embedded page, its tray offers the five items, and "Quit" chosen in the
# tray menu (over the menu's D-Bus interface, as a tray host would send it)
# ends the program with status 0. A second start while it runs ends at once
# with the single-instance line in the log, after asking the first to show
# its window over the session bus. SIGTERM runs the exit sequence. On a
# screen smaller than the window's size the window keeps to the screen. A
# start over a damaged
# subscription file still opens the window and leaves the file as it was. Without a
# display it ends at once with a non-zero status and says why.
#
#   desktop_program_test.sh TOVRA_DESKTOP SCREENSHOT_PNG
set -euo pipefail

bin="$1"
shot="$2"
# The session's folders, fail, start_program, wait_drawn, quit_from_tray and
# the tray's D-Bus calls.
# shellcheck source=tests/window/desktop_session.sh
source "$(dirname "$0")/desktop_session.sh"
begin_session "FAIL: "
unset TOVRA_SAFE_UI_QA

status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >"$work/out.txt" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "without a display the program ended with status 0"
grep -q "the window could not be opened" "$work/out.txt" || fail "without a display the program did not say why"

start_program

layout="$(gdbus call --session --dest "$owner" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')" || fail "the tray menu did not answer"
labels="$(grep -o "'label': <'[^']*'>" <<<"$layout" | sed "s/'label': <'\(.*\)'>/\1/" | paste -sd '|')"
[ "$labels" = "Open Tovra|Connect / reconnect|Disconnect|Open logs|Quit" ] || fail "tray items: $labels"

wait_drawn "$shot"

# The window opens at 1440 by 900, centred: what is not the screen's black
# background is exactly that rectangle.
read -r sw sh <<<"$(identify -format '%w %h' "$shot")"
box="$(convert "$shot" -trim -format '%wx%h%X%Y' info:)"
want="1440x900+$(((sw - 1440) / 2))+$(((sh - 900) / 2))"
[ "$box" = "$want" ] || fail "the window is at $box, not at $want"

logs="$XDG_DATA_HOME/TovraDesktopData/logs"
grep -q "application setup started" "$logs"/*.log 2>/dev/null || fail "the setup step left no log line"

# A second start while the first runs ends at once, leaving the first be.
second=0
"$bin" >"$work/second.txt" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "a second start ended with status $second"
grep -q "another Tovra Desktop instance is running; exiting" "$logs"/*.log ||
  fail "a second start left no single-instance line"
kill -0 "$pid" 2>/dev/null || fail "a second start ended the first instance"
# It asked the running one to show its window, and was answered.
grep -q "could not be asked to show its window" "$logs"/*.log &&
  fail "the second start could not ask the first to show its window: $(grep 'asked to show' "$logs"/*.log)"
gdbus call --session --dest com.tovra.desktop --object-path /com/tovra/desktop \
  --method org.freedesktop.Application.Activate '{}' >/dev/null || fail "the running program does not answer Activate"

quit_from_tray

# A damaged subscription file: the program still starts and draws its page
# (past the welcome card, so the start-up error's toast is on screen), and
# the file is left exactly as it was (its overwrite is blocked).
damaged="$XDG_DATA_HOME/TovraDesktopData/subscription.json"
printf '{"welcome_seen": true}' >"$XDG_DATA_HOME/TovraDesktopData/settings.json"
printf '{"title": [ damaged' >"$damaged"
before="$(sha256sum "$damaged")"
start_program
wait_drawn "${shot%.png}-damaged.png"
# Ended by the system (SIGTERM, as a logout does): the exit sequence runs
# and the program ends with status 0.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status after SIGTERM"
grep -q "asked by the system to end; quitting" "$logs"/*.log || fail "SIGTERM did not run the exit sequence"
[ "$(sha256sum "$damaged")" = "$before" ] || fail "the damaged subscription file was changed"

# A screen lower than the window's size (a 1366x768 laptop's height): the
# window keeps to the work area instead of running over its edge.
Xvfb -displayfd 3 -screen 0 1600x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
small_x=$!
for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "no small display"
(
  export DISPLAY=":$(cat "$work/display")"
  start_program
  wait_drawn "${shot%.png}-small.png"
  box="$(convert "${shot%.png}-small.png" -trim -format '%wx%h%X%Y' info:)"
  [ "$box" = "1440x768+80+0" ] || fail "on a 1600x768 screen the window is at $box, not at 1440x768+80+0"
  # The session ends under the program (its display goes away): the exit
  # sequence still runs, and the program ends with status 0.
  kill "$small_x"
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "the program ended with status $status when its display went away"
  grep -q "the display went away; stopping the connection" "$logs"/*.log ||
    fail "the lost display did not run the exit sequence"
) || { kill "$small_x" 2>/dev/null; exit 1; }
kill "$small_x" 2>/dev/null || true

echo "ok: window drawn at $box, tray items as expected, a second start refused and answered, a damaged subscription file kept, Quit, SIGTERM and a lost display ended the program with status 0, the window kept within a low screen"
