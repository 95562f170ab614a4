#!/usr/bin/env bash
# The window while the program's state still loads, in the program's test
# build with its load held until this script releases it
# (TOVRA_TEST_LOAD_HOLD), on a display and a session bus of its own (run
# under dbus-run-session and xvfb-run): the page is drawn and the window's
# loop answers the session bus during the load; the page's first request,
# sent then, is answered once the state is there (the welcome card of a new
# user shows); a SIGTERM during the load ends the program with status 0
# through the exit sequence, after the page's earlier request was answered.
# The load lasts until the script has seen what it checks, so a slow machine
# makes the test slower, never wrong.
#
#   loading_window_test.sh TOVRA_DESKTOP_TEST
set -euo pipefail

bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# The system's Python, which has the GObject bindings of AT-SPI.
find_ui() { /usr/bin/python3 "$here/atspi_find.py" "$@"; }

# shellcheck source=tests/window/desktop_session.sh
source "$here/desktop_session.sh"
begin_session "FAIL: "
unset TOVRA_SAFE_UI_QA
export GSETTINGS_BACKEND=keyfile
grep -aq TOVRA_TEST_LOAD_HOLD "$bin" || fail "the test build has no TOVRA_TEST_LOAD_HOLD"
hold="$work/load-hold"
export TOVRA_TEST_LOAD_HOLD="$hold"
log="$XDG_DATA_HOME/TovraDesktopData/logs/tovra.log"

helpers=()
trap 'for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done; end_session' EXIT
# The accessibility bus up before the program, so both find it at once.
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
helpers+=($!)
for _ in $(seq 1 100); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    >/dev/null 2>&1 && break
  sleep 0.1
done

served() { grep -c ' first snapshot served to the interface ' "$log" 2>/dev/null || true; }
# Starts the program with its load held and waits until its page shows.
start_loading() {
  rm -f "$log" "$hold"
  launch_program
  for _ in $(seq 1 600); do
    grep -q ' startup state loaded ' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  find_ui text '^Loading' 60 >/dev/null || fail "the page was not drawn while the state loaded"
  [ "$(served)" = 0 ] || fail "the first snapshot was served while the load was held"
}
release_load() { touch "$hold"; }

# ---- the page during the load, and its answer after it ----------------------
start_loading
# The loop runs: a second start's request to show the window is answered.
gdbus call --session --timeout 10 --dest com.tovra.desktop --object-path /com/tovra/desktop \
  --method org.freedesktop.Application.Activate '{}' >/dev/null ||
  fail "the window's loop did not answer on the session bus while the state loaded"
[ "$(served)" = 0 ] || fail "the first snapshot was served while the load was held"
release_load
find_ui at entry 'Paste subscription link or key' 30 >/dev/null ||
  fail "the page's request sent during the load was not answered (no welcome card)"
[ "$(served)" = 1 ] || fail "the first snapshot was served $(served) times"
find_tray
quit_from_tray

# ---- ended by the system during the load -------------------------------------
start_loading
kill -TERM "$pid"
# The loop takes the request while the load is still held.
gdbus call --session --timeout 10 --dest com.tovra.desktop --object-path /com/tovra/desktop \
  --method org.freedesktop.Application.Activate '{}' >/dev/null ||
  fail "the window's loop did not answer on the session bus after SIGTERM during the load"
release_load
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status after SIGTERM during the load"
# In the order they came: the page's request, then the end request.
order="$(grep -o -e ' first snapshot served to the interface ' -e ' asked by the system to end; quitting' "$log" |
  paste -sd '|')"
[ "$order" = " first snapshot served to the interface | asked by the system to end; quitting" ] ||
  fail "after SIGTERM during the load the log holds: $order"

echo "ok: the page drew and the loop answered during the load, its request was answered after it, and SIGTERM during the load ended the program with status 0 after that answer"
