#!/usr/bin/env bash
# Start-up and memory of the desktop program with a large server list, beside
# the toolkit's own floor (bench/web_view_floor: the window shell alone, its
# web view loading a one-line page that speaks once over the bridge): the
# time from the process's start to the first snapshot served to its page,
# and the resident memory (VmRSS) of the tovra_desktop process itself once
# the page shows the servers. WebKit's web and network processes are
# processes of their own and are not counted (their figure is printed
# beside it). For a new user (an empty data folder) it also watches the
# screen (bench/screen_frames): the time to the first drawn page and to the
# welcome card, and the window's first colour. The goals are printed with
# the figures; a missed goal is
# reported, never a failure. The script fails only when the program cannot
# be measured (it did not start, serve its page or quit cleanly).
#
# Single starts on a shared machine spread by 100 ms and more, so the floor
# and the program are started in turn for several rounds (ROUNDS, 5 unless
# set), each program start from the same data folder, and the medians are
# the figures: the start-up's is the median of each round's difference to
# its own floor.
#
# The state files are made by the program's own back end (tovra-harness with
# one add_link of share links), so they are in the real format, protected
# values included. Run on a display and a session bus of its own:
#
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
#     bash bench/desktop_startup.sh TOVRA_DESKTOP TOVRA_HARNESS [SERVERS [WEB_VIEW_FLOOR]]
set -euo pipefail

bin="$1"
harness="$2"
count="${3:-5000}"
rounds="${ROUNDS:-5}"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "desktop start-up: ROUNDS must be a positive number, not '$rounds'" >&2; exit 2; }
floor_bin="${4:-$(dirname "$bin")/../../bench/web_view_floor}"
# The session's folders, fail, launch_program, find_tray, wait_drawn and
# quit_from_tray.
# shellcheck source=tests/window/desktop_session.sh
source "$(dirname "$0")/../tests/window/desktop_session.sh"
begin_session "desktop start-up: not measured: "
export GSETTINGS_BACKEND=keyfile
data="$XDG_DATA_HOME/TovraDesktopData"
log="$data/logs/tovra.log"

# ---- the data folder: COUNT vless Reality servers added as one text ----------
links=""
for ((i = 0; i < count; i++)); do
  printf -v link 'vless://0b6c1d52-aaaa-4bbb-8ccc-%012d@edge%d.example.net:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=cdn.example.com&fp=chrome&pbk=Zb7Qn0dYw8m3pA5vX2kLr9sT4uH6jC1eF0gN8bV2c3E&sid=6ba85179e30d4fc2&type=tcp#Node%%20%d%%20Frankfurt' "$i" "$i" "$i"
  links+="$link\\n"
done
printf '{"cmd":"add_link","args":{"link":"%s"},"id":1}\n' "$links" | "$harness" "$data" >"$work/harness.txt" 2>&1 ||
  fail "the harness could not make the data folder: $(tail -c 300 "$work/harness.txt")"
grep -q '^{"id":1,"ok":' "$work/harness.txt" || fail "add_link failed: $(grep '"id":1' "$work/harness.txt" | tail -c 300)"
[ -s "$data/servers.json" ] || fail "no servers.json was written"
# A user with that many servers is past the welcome card.
settings="$(node -e '
  const line = require("fs").readFileSync(process.argv[1], "utf8").split("\n").find((l) => l.startsWith("{\"id\":1,"));
  const settings = JSON.parse(line).ok.settings;
  settings.welcome_seen = true;
  process.stdout.write(JSON.stringify({ cmd: "save_settings", args: { settings }, id: 2 }));
' "$work/harness.txt")" || fail "the added servers' snapshot could not be read"
printf '%s\n' "$settings" | "$harness" "$data" >"$work/harness2.txt" 2>&1 || fail "the harness could not save the settings"
grep -q '^{"id":2,"ok":' "$work/harness2.txt" || fail "save_settings failed: $(grep '"id":2' "$work/harness2.txt" | tail -c 300)"
# The harness's own log lines are not the program's.
rm -f "$log"

# Every round starts from the folder as made here.
cp -a "$data" "$work/data-made"

[ -x "$floor_bin" ] || fail "no $floor_bin"
frames_bin="$(dirname "$floor_bin")/screen_frames"
[ -x "$frames_bin" ] || fail "no $frames_bin"
kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# Everything the program started (the web views may sit below a sandbox).
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# ---- the floor: the toolkit and its web view alone (sets floor_ms and
# floor_anon_kib) -------------------------------------------------------------
measure_floor() {
  (
    echo "$EPOCHREALTIME" >"$work/floor-started"
    exec "$floor_bin"
  ) >"$work/floor.txt" 2>"$work/floor-err.txt" || fail "the floor program failed: $(tail -c 300 "$work/floor-err.txt")"
  floor_ms="$(awk -v s="$(cat "$work/floor-started")" '$1 == "first-line" { printf "%.0f", ($2 - s) * 1000 }' "$work/floor.txt")"
  floor_anon_kib="$(awk '$1 == "rss-anon" { print $2 }' "$work/floor.txt")"
  [ -n "$floor_ms" ] && [ -n "$floor_anon_kib" ] || fail "the floor program printed no figures: $(cat "$work/floor.txt")"
}

# ---- the program, started as a user does; its tray is looked for once the
# page is served, so the bus queries take no processor from the start
# measured (sets startup_ms, rss_kib, peak_kib, anon_kib, web_kib) -----------
measure_program() {
  rm -rf "$data"
  cp -a "$work/data-made" "$data"
  launch_program
  served=""
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    served="$(grep -m1 ' first snapshot served to the interface ' "$log" 2>/dev/null || true)"
    [ -n "$served" ] && break
    sleep 0.1
  done
  [ -n "$served" ] || fail "no first snapshot within 30 s"
  find_tray
  start_ms="$(awk '{ printf "%.0f", $1 * 1000 }' "$work/started")"
  served_ms="$(awk '{ printf "%.0f", $1 * 1000 }' <<<"$served")"
  startup_ms=$((served_ms - start_ms))
  shown="$(grep -o '([0-9]* servers)' <<<"$served" | tr -dc '0-9')"
  [ "$shown" = "$count" ] || fail "the first snapshot held $shown servers, not $count"

  # Memory once the page has drawn them (more than an empty window's few
  # colours on screen) and settled.
  wait_drawn "$work/screen.png"
  sleep 1
  rss_kib="$(kib "$pid" VmRSS)"
  peak_kib="$(kib "$pid" VmHWM)"
  anon_kib="$(kib "$pid" RssAnon)"
  [ -n "$rss_kib" ] || fail "no VmRSS for the program"
  web_kib=0
  for child in $(descendants "$pid"); do
    web_kib=$((web_kib + $(kib "$child" VmRSS | grep . || echo 0)))
  done

  # Quit as a user does: "Quit" in the tray menu.
  quit_from_tray
}

# ---- a new user's first start: an empty data folder, the screen watched
# from just before the start (bench/screen_frames) until it has settled,
# which for a new user is the welcome card; the window's first colour is
# the theme's (sets painted_ms, welcome_ms, first_colour) -----------------------
measure_new_user() {
  rm -rf "$data"
  "$frames_bin" 20 >"$work/frames.txt" 2>"$work/frames-err.txt" &
  local watcher=$!
  launch_program
  wait "$watcher" || fail "the screen could not be watched: $(cat "$work/frames-err.txt")"
  find_tray
  start_ms="$(awk '{ printf "%.0f", $1 * 1000 }' "$work/started")"
  # Drawn: the first frame with a page's many colours. Welcome card: the
  # first frame from which on the screen stays what it settled on.
  painted_ms="$(awk -v s="$start_ms" '$1 == "frame" && $3 >= 16 { printf "%.0f", $2 * 1000 - s; exit }' "$work/frames.txt")"
  welcome_ms="$(awk -v s="$start_ms" '$1 == "frame" { if ($4 > 0.02) { at = "" } else if (at == "") { at = $2 } }
    END { if (at != "") printf "%.0f", at * 1000 - s }' "$work/frames.txt")"
  first_colour="$(awk '$1 == "background" { print $2 }' "$work/frames.txt")"
  new_served_ms="$(awk -v s="$start_ms" '/ first snapshot served / { printf "%.0f", $1 * 1000 - s; exit }' "$log" 2>/dev/null)"
  [ -n "$new_served_ms" ] || fail "the new user's page was served no snapshot"
  [ -n "$painted_ms" ] && [ -n "$welcome_ms" ] || fail "the new user's window was never drawn: $(tail -3 "$work/frames.txt")"
  [ "$(awk '$1 == "frame" { c = $3 } END { print c }' "$work/frames.txt")" -ge 16 ] ||
    fail "the new user's window settled on an empty screen"
  quit_from_tray
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { if [ "$1" -lt "$2" ]; then echo "met"; else echo "MISSED"; fi; }

: >"$work/rounds.txt"
for ((round = 1; round <= rounds; round++)); do
  measure_floor
  measure_new_user
  measure_program
  echo "$floor_ms $startup_ms $((startup_ms - floor_ms)) $floor_anon_kib $anon_kib $rss_kib $peak_kib $web_kib" \
    "$((anon_kib - floor_anon_kib)) $painted_ms $welcome_ms $((painted_ms - floor_ms))" \
    "$((welcome_ms - floor_ms)) $new_served_ms" >>"$work/rounds.txt"
  echo "round $round: floor $floor_ms ms, first snapshot $startup_ms ms ($((startup_ms - floor_ms)) ms over);" \
    "RssAnon floor $(mib "$floor_anon_kib") MiB, program $(mib "$anon_kib") MiB ($(mib $((anon_kib - floor_anon_kib))) MiB over);" \
    "new user: first snapshot $new_served_ms ms, page drawn $painted_ms ms, welcome card $welcome_ms ms," \
    "first colour $first_colour"
done
column_median() { awk -v c="$1" '{ print $c }' "$work/rounds.txt" | median; }
floor_ms="$(column_median 1)"
startup_ms="$(column_median 2)"
over_ms="$(column_median 3)"
floor_anon_kib="$(column_median 4)"
anon_kib="$(column_median 5)"
rss_kib="$(column_median 6)"
peak_kib="$(column_median 7)"
web_kib="$(column_median 8)"
anon_over_kib="$(column_median 9)"
painted_ms="$(column_median 10)"
welcome_ms="$(column_median 11)"
painted_over_ms="$(column_median 12)"
welcome_over_ms="$(column_median 13)"
new_served_ms="$(column_median 14)"

# The dashboard's goals: the first snapshot within the floor + 20 ms and
# + 10 MiB at 5,000 servers, + 40 ms at 10,000; a longer list in proportion.
over_goal_ms=$(( count > 5000 ? count * 40 / 10000 : 20 ))
anon_goal_kib=$(( count > 5000 ? count * 10240 / 5000 : 10240 ))
echo "toolkit floor (a window whose web view loads a one-line page; medians of $rounds rounds): first bridge line" \
  "$floor_ms ms after the process started, private memory (RssAnon) $(mib "$floor_anon_kib") MiB"
echo "desktop start-up with $count servers: first snapshot served $startup_ms ms after the process started," \
  "$over_ms ms over the floor (goal: within the floor + $over_goal_ms ms, $(verdict "$over_ms" "$over_goal_ms"));" \
  "goal once: under 150 ms, $(verdict "$startup_ms" 150))"
echo "desktop memory with $count servers shown: tovra_desktop VmRSS $(mib "$rss_kib") MiB, peak $(mib "$peak_kib") MiB," \
  "of which private (RssAnon) $(mib "$anon_kib") MiB, $(mib "$anon_over_kib") MiB over the floor" \
  "(goal: within the floor + $(( anon_goal_kib / 1024 )) MiB, $(verdict "$anon_over_kib" "$anon_goal_kib"));" \
  "web view processes beside it, not counted: $(mib "$web_kib") MiB"
echo "a new user's first start (empty data folder): first snapshot served $new_served_ms ms after the process" \
  "started; the window showed a drawn page $painted_ms ms after the" \
  "process started ($painted_over_ms ms after the floor's first bridge line), the welcome card it settles on" \
  "$welcome_ms ms after ($welcome_over_ms ms over the floor); the window's first colour: $first_colour" \
  "(the screen is watched every 15 ms, which takes some processor from the start)"
# Where the last start-up went: its log lines up to the first snapshot (each
# round starts from the data folder as made, without an earlier round's log).
start_ms="$(awk '{ printf "%.0f", $1 * 1000 }' "$work/started")"
awk -v start="$start_ms" '{ printf "  +%d ms", $1 * 1000 - start; $1 = ""; print } / first snapshot served / { exit }' "$log"
