# The desktop program on the session bus and display of the caller, for the
# scripts that start it as a user does (sourced). The caller sets `bin` (the
# program) and calls begin_session first.

# A folder of its own for the run (`work`), removed at the end together with
# the program if it still runs, and the user's folders inside it. fail
# MESSAGE writes PREFIX and MESSAGE, then the program's output, and ends the
# script.
begin_session() {
  fail_prefix="$1"
  work="$(mktemp -d)"
  pid=""
  trap end_session EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
  export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
  # English, whatever the machine's locale: the tray speaks the interface's
  # language, and its "Quit" is looked for by that word.
  export LANG=C.UTF-8 LANGUAGE=en
  unset LC_ALL LC_MESSAGES
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}
end_session() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
fail() {
  echo "$fail_prefix$*" >&2
  echo "--- program output:" >&2
  cat "$work/out.txt" >&2 2>/dev/null || true
  exit 1
}

bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "org.freedesktop.DBus.$1" "${@:2}"; }
menu_path=/org/ayatana/NotificationItem/tovra_tray/Menu

# Starts the program and finds its tray (launch_program, then find_tray).
start_program() {
  launch_program
  find_tray
}

# Starts the program (sets pid). The moment just before the program replaced
# its subshell goes into $work/started (seconds since 1970).
launch_program() {
  (
    echo "$EPOCHREALTIME" >"$work/started"
    exec "$bin"
  ) >"$work/out.txt" 2>&1 &
  pid=$!
}

# Finds the tray of the program started: its bus connection that serves the
# menu (sets owner).
find_tray() {
  owner=""
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    for name in $(bus ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
      if [ "$(bus GetConnectionUnixProcessID "$name" 2>/dev/null)" = "(uint32 $pid,)" ] &&
        gdbus introspect --session --dest "$name" --object-path "$menu_path" >/dev/null 2>&1; then
        owner="$name"
      fi
    done
    [ -n "$owner" ] && break
    sleep 0.2
  done
  [ -n "$owner" ] || fail "no tray menu on the session bus"
}

# The page is drawn once the screen holds more than the few colours of an
# empty window (text brings its anti-aliased shades).
wait_drawn() {
  colours=0
  for _ in $(seq 1 60); do
    import -window root "$1" 2>/dev/null || true
    colours="$(identify -format '%k' "$1" 2>/dev/null || echo 0)"
    [ "$colours" -ge 16 ] && return 0
    sleep 0.5
  done
  fail "the window stayed blank ($colours colours on screen; see $1)"
}

# "Quit" chosen in the tray menu; the program must end with status 0.
quit_from_tray() {
  local layout quit_id status
  layout="$(gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')" || fail "the tray menu did not answer"
  quit_id="$(grep -o "([0-9]*, {[^}]*'label': <'Quit'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')"
  # The program may end before the menu's reply leaves; its exit status is
  # what counts.
  gdbus call --session --dest "$owner" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<int32 0>' 0 >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end after Quit"
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "the program ended with status $status after Quit"
}
