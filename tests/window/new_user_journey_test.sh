#!/usr/bin/env bash
# A new user's first connection, in the real window of the program's test
# build (run as root under dbus-run-session and xvfb-run, inside a network
# namespace with only loopback): a shadowsocks server (the pinned sing-box)
# and an HTTPS server with a test CA on an address of a second namespace
# behind a veth pair, the program's check addresses pointed at that HTTPS
# server. The window is driven as a user drives it: controls are found by
# role and shown name through the accessibility tree (atspi_find.py) and
# clicked and typed into with real X input (xdotool). The user pastes a
# share link into the welcome card, sees the server listed, switches to
# proxy mode, picks the server, connects from the home page, sees the
# status, sends traffic through the desktop proxy the program set and sees
# it counted, and disconnects; the desktop proxy is then the user's again.
# Screenshots of each step go to SHOT_DIR.
#
#   new_user_journey_test.sh TOVRA_DESKTOP_TEST TOVRA_DESKTOP SING_BOX COMMAND_LIST_JSON SHOT_DIR
set -euo pipefail

bin="$1"
product="$2"
sing_box="$3"
command_list="$4"
shots="$5"
here="$(cd "$(dirname "$0")" && pwd)"
# The system's Python, which has the GObject bindings of AT-SPI.
find_ui() { /usr/bin/python3 "$here/atspi_find.py" "$@"; }

# shellcheck source=tests/window/desktop_session.sh
source "$here/desktop_session.sh"
begin_session "FAIL: "
# The program runs as root here, and rightly runs no core from a folder
# another user can change, which the build folder may be (a user's checkout
# built as that user): a copy of the program's folder as it sits in the
# build tree, the program with its cores beside it, in the run's own folder.
mkdir "$work/program"
cp "$bin" "$work/program/"
cp -R "$(dirname "$bin")/core" "$work/program/core"
bin="$work/program/$(basename "$bin")"
unset TOVRA_SAFE_UI_QA
# The desktop's proxy settings in a key file of the session's own.
export GSETTINGS_BACKEND=keyfile
mkdir -p "$shots"
rm -f "$shots"/journey-*.png

# The server's side: its namespace holder and its servers, ended at the end.
server_ns=""
servers=()
cleanup() {
  local p
  for p in "${servers[@]}" $server_ns; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  end_session
}
trap cleanup EXIT
step=0
shot() {
  step=$((step + 1))
  import -window root "$shots/journey-$(printf %02d "$step")-$1.png" 2>/dev/null || true
}
fail_with_shot() {
  import -window root "$shots/journey-failed.png" 2>/dev/null || true
  echo "--- server log:" >&2
  cat "$work/server.log" >&2 2>/dev/null || true
  echo "--- program log:" >&2
  tail -30 "$XDG_DATA_HOME/TovraDesktopData/logs/"*.log >&2 2>/dev/null || true
  fail "$@"
}
click() {  # click ROLE PATTERN: a real pointer click at the control's centre
  local at
  at="$(find_ui at "$1" "$2" 20)" || fail_with_shot "no $1 /$2/ in the window"
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}

# Only the test build has the way in.
grep -aq TOVRA_TEST_ENDPOINTS "$bin" || fail "the test build has no TOVRA_TEST_ENDPOINTS"
if grep -aq TOVRA_TEST_ENDPOINTS "$product"; then fail "the product build reads TOVRA_TEST_ENDPOINTS"; fi
# A replacement that cannot be read ends the test build at once, saying why.
status=0
TOVRA_TEST_ENDPOINTS="$work/absent.json" "$bin" >"$work/out.txt" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "absent.json" "$work/out.txt" ||
  fail "an unreadable TOVRA_TEST_ENDPOINTS file did not end the test build (status $status)"

# ---- the server's side: a namespace of its own behind a veth pair ----------
server_ip=10.203.0.2
client_ip=10.203.0.1
unshare --net -- sleep 3600 &
server_ns=$!
for _ in $(seq 1 50); do
  [ "$(readlink /proc/$server_ns/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.1
done
# (Servers are started with nsenter itself, which becomes the server, so
# the recorded process is the one to end.)
in_server() { nsenter --net="/proc/$server_ns/ns/net" -- "$@"; }
ip link add tovra-j0 type veth peer name tovra-j1
ip link set tovra-j1 netns "$server_ns"
ip addr add "$client_ip/24" dev tovra-j0
ip link set tovra-j0 up
in_server ip link set lo up
in_server ip addr add "$server_ip/24" dev tovra-j1
in_server ip link set tovra-j1 up

# A test CA and the HTTPS server's certificate for its address.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tovra journey test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_ip" -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\n' "$server_ip" >"$work/site.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null

# The HTTPS server: 204 for the check address, 4 MiB for the download.
cat >"$work/site.py" <<'SITE'
import http.server, ssl, sys
class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"" if self.path == "/generate_204" else b"x" * (4 << 20)
        self.send_response(204 if self.path == "/generate_204" else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, fmt, *args):
        sys.stderr.write("site: " + (fmt % args) + "\n")
server = http.server.ThreadingHTTPServer((sys.argv[1], 8443), Site)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
SITE
nsenter --net="/proc/$server_ns/ns/net" -- /usr/bin/python3 "$work/site.py" "$server_ip" "$work/site.pem" "$work/site.key" >>"$work/server.log" 2>&1 &
servers+=($!)

# The shadowsocks server (2022 method, a fresh key).
key="$(openssl rand -base64 16)"
cat >"$work/ss.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "shadowsocks", "listen": "$server_ip", "listen_port": 8388,
               "method": "2022-blake3-aes-128-gcm", "password": "$key"}],
 "outbounds": [{"type": "direct"}]}
JSON
nsenter --net="/proc/$server_ns/ns/net" -- "$sing_box" run -c "$work/ss.json" >>"$work/server.log" 2>&1 &
servers+=($!)
for _ in $(seq 1 50); do
  in_server bash -c "exec 3<>/dev/tcp/$server_ip/8388" 2>/dev/null && in_server bash -c "exec 3<>/dev/tcp/$server_ip/8443" 2>/dev/null && break
  sleep 0.1
done
curl -sf --cacert "$work/ca.pem" -o /dev/null "https://$server_ip:8443/generate_204" || fail_with_shot "the HTTPS server does not answer across the veth pair"
link="ss://2022-blake3-aes-128-gcm:$(printf %s "$key" | sed 's|+|%2B|g; s|/|%2F|g; s|=|%3D|g')@$server_ip:8388#Journey%20server"

# The program's checks go to the HTTPS server, trusting the test CA.
printf '{"targets": ["https://%s:8443/generate_204"], "ca_file": "%s"}\n' "$server_ip" "$work/ca.pem" >"$work/endpoints.json"
export TOVRA_TEST_ENDPOINTS="$work/endpoints.json"
gsettings set org.gnome.system.proxy mode none

# The accessibility bus up before the program, so both find it at once.
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
servers+=($!)
for _ in $(seq 1 100); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
    >/dev/null 2>&1 && break
  sleep 0.1
done

# ---- the journey ------------------------------------------------------------
start_program
find_ui at entry 'Paste subscription link or key' 30 >/dev/null || fail_with_shot "no welcome card"
shot welcome
click entry 'Paste subscription link or key'
xdotool type --delay 15 "$link"
# What the field holds is what was typed, before Import is pressed.
find_ui text "${link//./\\.}\$" 10 >/dev/null || fail_with_shot "the field does not hold the typed link"
click 'push button' '^Import$'
find_ui text 'Journey server' 20 >/dev/null || fail_with_shot "the added server is not listed"
grep -q "$server_ip" "$XDG_DATA_HOME/TovraDesktopData/servers.json" || fail_with_shot "servers.json does not hold the server"
shot listed

# Proxy mode (a root user's new settings start in TUN mode), then the server.
click 'toggle button' '^Proxy$'
for _ in $(seq 1 50); do
  grep -q '"connection_mode": *"proxy"' "$XDG_DATA_HOME/TovraDesktopData/settings.json" && break
  sleep 0.2
done
grep -q '"connection_mode": *"proxy"' "$XDG_DATA_HOME/TovraDesktopData/settings.json" ||
  fail_with_shot "the Proxy switch did not reach the settings"
settings_file="$XDG_DATA_HOME/TovraDesktopData/settings.json"
proxy_key() { gsettings get "org.gnome.system.proxy$1" "$2"; }

# Home: the server is listed there too; picking it connects.
click 'push button' '^Home$'
find_ui at 'push button' '^Journey server SHADOWSOCKS' 10 >/dev/null || fail_with_shot "the home page does not list the server"
shot home
click 'push button' '^Journey server SHADOWSOCKS'
connected() {  # connected HOW: the window says so, the desktop proxy points at the core
  # (The page's status word is drawn but WebKitGTK leaves it out of the
  # accessibility tree; the list's badge and the button are in it.)
  # The connected server's button is pressed (a toggle button), though
  # WebKitGTK may keep the push-button role of a node it drew before.
  find_ui at 'push button|toggle button' '^Journey server SHADOWSOCKS *Active$' 60 >/dev/null ||
    fail_with_shot "$1: the window never showed the server as active"
  find_ui at 'push button' '^Disconnect$' 5 >/dev/null || fail_with_shot "$1: no Disconnect button"
  [ "$(proxy_key '' mode)" = "'manual'" ] || fail_with_shot "$1: the desktop proxy mode is $(proxy_key '' mode)"
  socks_host="$(proxy_key .socks host | tr -d "'")"
  socks_port="$(proxy_key .socks port)"
  [ "$socks_host" = 127.0.0.1 ] && [ "$socks_port" -gt 0 ] ||
    fail_with_shot "$1: the desktop proxy points at $socks_host:$socks_port"
  grep -q '"selected_server_id": *"[^"]' "$settings_file" || fail_with_shot "$1: no server is selected in the settings"
}
connected "picking the server"
shot connected

# Traffic through the desktop proxy the program set, to the server's side.
got="$(curl -sf --max-time 20 --proxy "socks5h://$socks_host:$socks_port" --cacert "$work/ca.pem" \
  -o /dev/null -w '%{size_download}' "https://$server_ip:8443/blob")" || fail_with_shot "no download through the desktop proxy"
[ "$got" -eq $((4 << 20)) ] || fail_with_shot "$got bytes came through the desktop proxy, not 4 MiB"
grep -q "site: .*GET /blob" "$work/server.log" || fail_with_shot "the download did not reach the server's side"
# The window counts it, where this build has the statistics command.
if grep -q '"refresh_runtime_stats"' "$command_list"; then
  # This session's bytes: the 4 MiB and the checks, a few MB.
  find_ui text '^([4-9]|[1-9][0-9])([.,][0-9]+)? MB$' 30 >/dev/null || fail_with_shot "the window does not count the traffic"
  stats="counted in the window"
else
  stats="not counted: this build has no refresh_runtime_stats"
fi
shot traffic

# Disconnect from the home page: the desktop proxy is the user's again and
# the local proxy is gone.
disconnected() {
  find_ui text '^Connect$' 20 >/dev/null || fail_with_shot "$1: the button does not offer Connect again"
  for _ in $(seq 1 50); do [ "$(proxy_key '' mode)" = "'none'" ] && break; sleep 0.1; done
  [ "$(proxy_key '' mode)" = "'none'" ] || fail_with_shot "$1: the desktop proxy mode stayed $(proxy_key '' mode)"
  if curl -s --max-time 3 --proxy "socks5h://$socks_host:$socks_port" --cacert "$work/ca.pem" -o /dev/null \
    "https://$server_ip:8443/generate_204"; then
    fail_with_shot "$1: the local proxy still carries traffic"
  fi
}
click 'push button' '^Disconnect$'
disconnected "the first disconnect"
shot disconnected

# The big button connects the server now selected, and takes it down again.
click 'push button' '^Connect$'
connected "the Connect button"
click 'push button' '^Disconnect$'
disconnected "the second disconnect"

quit_from_tray
echo "ok: a share link added in the welcome card was listed, connected in proxy mode from the home page" \
  "(picking the server and the Connect button), carried 4 MiB through the desktop proxy ($stats)," \
  "and was disconnected with the desktop proxy given back"
