#!/usr/bin/env bash
# The demo: what the library does, shown by two users of zalvio-cli talking
# through a stand-in messaging service on this machine.
#
# It installs the Debian packages that are missing, builds what it needs
# (the library, the stand-in service and zalvio-cli, in build/ as ./test.sh
# does, so the tests reuse it), starts the service on a free loopback port
# in a temporary directory, mints two users and plays a conversation:
# messages both ways with their sent and delivered statuses, a message
# written while the peer is offline and delivered when he returns, the
# conversation list with unread counts, and the history read back page by
# page; typing, online state and read marks; a group of three where a
# message becomes "read" once every member read it; a group Alice makes
# and changes from the command line, her name as Bob sees it, and her
# second device showing what her phone sent; then a file fetched
# over HTTPS with zalvio-cli get, interrupted and resumed; the link preview
# of a page the demo serves (zalvio-cli preview); a photo Alice sends Bob
# through the storage endpoint, checked byte for byte; a call Alice
# places and Bob answers, with the call servers Bob got from the ICE
# endpoint and both call logs; a conference of the three
# members of group 77 who join and leave in turn; an end-to-end encrypted
# exchange with matching fingerprints; then a Python program, the
# echo bot, answers Alice (when the Python package can be built).
# Everything it started is stopped when it ends.
#
# Usage: tools/demo.sh            (BUILD_DIR=... to build elsewhere)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

tools/install-deps.sh
echo "building the library, the stand-in service and zalvio-cli in $build/ ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target zalvio zalvio-service zalvio-storage zalvio-cli >/dev/null

tmp=$(mktemp -d /tmp/zalvio-demo-XXXXXX)
service_pid=""
cleanup() {
  local rc=$?
  exec 7>&- 8>&- 9>&- 2>/dev/null || true
  for f in "$tmp"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
  [ $rc -eq 0 ] || echo "demo: failed (exit $rc)" >&2
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
note() { printf '   (%s)\n' "$*"; }

# Waits until `text` shows up in a participant's output (wait_line: a whole
# line matching an extended regular expression).
wait_grep() {
  local how=$1 name=$2 text=$3
  for _ in $(seq 200); do
    grep -q "$how" -- "$text" "$tmp/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: $name never printed: $text" >&2
  exit 1
}
wait_for() { wait_grep -F "$@"; }
wait_line() { wait_grep -E "$@"; }

# Waits until a background participant has ended; fails unless it ended well.
wait_done() {
  local name=$1
  for _ in $(seq 300); do
    [ -s "$tmp/$name.rc" ] && break
    sleep 0.05
  done
  [ "$(cat "$tmp/$name.rc" 2>/dev/null)" = 0 ] || { echo "demo: $name failed" >&2; exit 1; }
}

# zalvio-cli as one of the two users.
cli() {
  local user=$1
  shift
  HOME=$tmp "$build/zalvio-cli" --server "127.0.0.1:$port" --ca "$tmp/service/ca.pem" \
    --token-file "$tmp/$user.token" --data "$tmp/$user" --log "$tmp/$user.log" \
    --storage "$storage_url" "$@"
}

# Runs a participant in the background, its lines shown as they come,
# standard input from `input`; its exit code lands in NAME.rc.
background() {
  local name=$1 input=$2 label=$3
  shift 3
  {
    "$@" <"$input" &
    echo $! >"$tmp/$name.pid"
    wait $! && echo 0 >"$tmp/$name.rc" || echo $? >"$tmp/$name.rc"
    rm -f "$tmp/$name.pid"
  } 2>&1 | tee "$tmp/$name.out" | sed -u "s/^/  $label | /" &
}

foreground() {
  local label=$1
  shift
  "$@" 2>&1 | sed -u "s/^/  $label | /"
}

# ---- the service and its two users ----------------------------------------

# The storage endpoint first, on the service's directory (it makes the CA
# the service then uses, and reads its users); it also answers the ICE
# requests that the service names at login.
mkdir -p "$tmp/service"
"$build/zalvio-storage" --listen 127.0.0.1:0 --data "$tmp/service" >"$tmp/storage.log" 2>&1 &
echo $! >"$tmp/storage.pid"
for _ in $(seq 100); do grep -q '^port ' "$tmp/storage.log" && break; sleep 0.05; done
storage_base="https://127.0.0.1:$(sed -n 's/^port //p' "$tmp/storage.log")"
storage_url="$storage_base/api/api.php"
"$build/zalvio-service" --listen 127.0.0.1:0 --data "$tmp/service" \
  --ice-url "$storage_base/ice" --turn-options 3 >"$tmp/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$tmp/service.log" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$tmp/service.log")
[ -n "$port" ] || { echo "demo: the stand-in service did not start" >&2; exit 1; }
"$build/zalvio-service" mint-token --data "$tmp/service" --uid 1001 >"$tmp/alice.token"
"$build/zalvio-service" mint-token --data "$tmp/service" --uid 1002 >"$tmp/bob.token"

step "A stand-in messaging service listens on 127.0.0.1:$port; Alice is u1001, Bob is u1002"

step "1. Alice and Bob open a chat with each other"
mkfifo "$tmp/alice.in" "$tmp/bob.in"
background alice "$tmp/alice.in" "alice" cli alice chat u1002
exec 7>"$tmp/alice.in"
wait_for alice "online as u1001"
background bob "$tmp/bob.in" "  bob" cli bob chat u1001
exec 8>"$tmp/bob.in"
wait_for bob "online as u1002"
wait_for alice "u1002 is online"
note "each sees the other online: the chat subscribes to the peer's presence"

step "2. Messages both ways: the writer sees each one sent (the service has it), delivered (the peer's device has it), then read (the peer's chat shows it)"
echo "/typing" >&7
wait_for bob "u1001 is typing..."
echo "Hi Bob! Is the new client working for you?" >&7
wait_for alice '"Hi Bob! Is the new client working for you?" to u1002: read'
wait_for bob "u1001: Hi Bob!"
echo "Hi Alice, loud and clear." >&8
wait_for bob '"Hi Alice, loud and clear." to u1001: delivered'
wait_for alice "u1002: Hi Alice"
echo "Lunch at noon?" >&7
wait_for alice '"Lunch at noon?" to u1002: delivered'
echo "Sure, see you there." >&8
wait_for bob '"Sure, see you there." to u1001: delivered'
wait_for alice "u1002: Sure"

step "3. Bob closes his chat; Alice writes while he is offline"
exec 8>&-
wait_done bob
echo "Bob, please bring the slides." >&7
wait_for alice '"Bob, please bring the slides." to u1002: sent'
note "the service keeps it for Bob: sent, not delivered"

step "4. Bob comes back: the waiting message reaches him, and Alice sees it delivered"
background bob-listen /dev/null "  bob" cli bob listen --count 3 --for 30
wait_for bob-listen "u1001: Bob, please bring the slides."
wait_for alice '"Bob, please bring the slides." to u1002: delivered'
echo "Also, the room changed to 4B." >&7
wait_for alice '"Also, the room changed to 4B." to u1002: delivered'
echo "See you!" >&7
wait_done bob-listen
exec 7>&-
wait_done alice

step "5. Bob's conversation list: the latest message and how many are unread"
note "what arrived in his chat he has seen; the three that came while listening he has not"
foreground "  bob" cli bob conversations

step "6. Bob reads the conversation back, three messages a page, newest page first"
foreground "  bob" cli bob history --page 3 u1001

step "7. Having read them, Bob has nothing unread; Alice's list shows her side"
foreground "  bob" cli bob conversations
foreground alice cli alice conversations

step "8. A group of three: Alice, Bob and Carol (u1004) in group #77"
"$build/zalvio-service" mint-token --data "$tmp/service" --uid 1004 >"$tmp/carol.token"
"$build/zalvio-service" admin --data "$tmp/service" group-create gid=77 members=1001,1002,1004 >/dev/null
mkfifo "$tmp/galice.in" "$tmp/gbob.in" "$tmp/gcarol.in"
background galice "$tmp/galice.in" "alice" cli alice chat "#77"
exec 7>"$tmp/galice.in"
wait_for galice "online as u1001"
echo "Team meeting at 3?" >&7
wait_for galice '"Team meeting at 3?" to group 77: sent'
note "nobody has read it yet: Bob and Carol are offline"
background gbob "$tmp/gbob.in" "  bob" cli bob chat "#77"
exec 8>"$tmp/gbob.in"
wait_for gbob "u1001 in group 77: Team meeting at 3?"
wait_for galice '"Team meeting at 3?" to group 77: read by u1002'
note "Bob read it: one of two members, so not yet \"read\""
background gcarol "$tmp/gcarol.in" "carol" cli carol chat "#77"
exec 9>"$tmp/gcarol.in"
wait_for gcarol "u1001 in group 77: Team meeting at 3?"
wait_line galice '"Team meeting at 3\?" to group 77: read$'
note "Carol read it too: every member has, so it is read"
exec 7>&- 8>&- 9>&-
wait_done galice
wait_done gbob
wait_done gcarol

step "8b. Alice makes a group herself and gives herself a name; Bob, offline meanwhile, sees both"
cli alice group create Lunch u1002 u1004 >"$tmp/lunch.out" 2>&1
sed "s/^/  alice | /" "$tmp/lunch.out"
lunch=$(sed -n 's/^group #\([0-9]*\) .*/\1/p' "$tmp/lunch.out")
[ -n "$lunch" ] || { echo "demo: the group was not created" >&2; exit 1; }
foreground alice cli alice profile set-name "Alice Liddell"
foreground "  bob" cli bob profile show "#$lunch"
foreground "  bob" cli bob profile show u1001
foreground alice cli alice group remove "#$lunch" u1004
foreground "  bob" cli bob profile show "#$lunch"
note "every member's devices follow each change: the service tells them"

step "8c. Alice's second device: her desktop shows what she sends from her phone"
cp "$tmp/alice.token" "$tmp/alice-desktop.token"
background adesk /dev/null "alice (desktop)" cli alice-desktop listen --for 5
wait_for adesk "online as u1001"
foreground "alice (phone)" cli alice send u1002 "Sent from my phone"
wait_for adesk "you to u1002: Sent from my phone"
wait_done adesk
note "the service copies what one device sends to the user's other devices"

step "8d. Alice deletes a message for everyone: it vanishes from her history and from Bob's"
foreground alice cli alice send u1002 "Oops, wrong chat"
cli bob listen --for 2 >/dev/null 2>&1
latest() { cli "$1" history --page 2 "$2" 2>/dev/null | sed -n '2,3p' | sed "s/^/  $3 | /"; }
latest bob u1001 "  bob"
oops=$(cli alice history --ids --page 1 u1002 2>/dev/null | sed -n 's/^id \([0-9]*\) .*you: Oops, wrong chat.*/\1/p')
[ -n "$oops" ] || { echo "demo: the message to delete was not found" >&2; exit 1; }
foreground alice cli alice delete --everyone u1002 "$oops"
cli bob listen --for 2 >/dev/null 2>&1
latest alice u1002 alice
latest bob u1001 "  bob"
note "your own messages of the last 30 minutes can be deleted for everyone"

step "8e. Bob blocks Carol: what she writes meanwhile never reaches him, not even after he unblocks her"
foreground "  bob" cli bob block u1004
foreground carol cli carol send u1002 "Bob, are you there?"
foreground "  bob" cli bob listen --for 2
note "nothing shows: Bob's device dropped her message, and told her it is blocked"
foreground "  bob" cli bob unblock u1004
cli carol listen --for 2 >/dev/null 2>&1
foreground carol cli carol send u1002 "It's Carol, hello again"
cli bob listen --for 2 >/dev/null 2>&1
latest bob u1004 "  bob"
note "a blocked peer's messages are dropped on arrival, never stored; it is told, and its calls do not ring"

step "9. Bob downloads a file from a web server over HTTPS, is interrupted, and resumes"
mkdir -p "$tmp/www" "$tmp/nginx"
head -c 3000000 /dev/urandom >"$tmp/www/slides.pdf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/web.key" \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -out "$tmp/web.pem" 2>/dev/null
web_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx/nginx.conf" <<NGINX
user root; worker_processes 1; pid $tmp/nginx.pid; error_log $tmp/nginx/error.log;
events {}
http { access_log off; server { listen 127.0.0.1:$web_port ssl; root $tmp/www;
  ssl_certificate $tmp/web.pem; ssl_certificate_key $tmp/web.key; limit_rate 1m; } }
NGINX
[ "$(id -u)" = 0 ] || sed -i "s/^user root; //" "$tmp/nginx/nginx.conf"  # workers run as the caller
nginx -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf"
for _ in $(seq 100); do [ -s "$tmp/nginx.pid" ] && break; sleep 0.05; done
get() {
  HOME=$tmp "$@" "$build/zalvio-cli" --ca "$tmp/web.pem" get "https://127.0.0.1:$web_port/slides.pdf" \
    -o "$tmp/bob-slides.pdf"
}
foreground "  bob" get timeout -s INT 1 || true
note "Ctrl-C after a second: $(stat -c %s "$tmp/bob-slides.pdf.inprogress") bytes kept; the same command again:"
foreground "  bob" get
cmp -s "$tmp/www/slides.pdf" "$tmp/bob-slides.pdf" && note "the file is whole: the same bytes as on the server"

step "9b. Alice sends Bob a link: the message waits for the page's preview and leaves with it (the demo serves the page)"
mkdir -p "$tmp/site"
python3 - "$tmp/site" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"".join(bytes((x * 4, y * 8, 160)) for x in range(64)) for y in range(32))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 32, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1] + "/terrace.png", "wb").write(png)
open(sys.argv[1] + "/menu.html", "w", encoding="utf-8").write("""<!doctype html><html><head><meta charset="utf-8">
<title>Chez Zo\u00e9 \u2013 menu</title>
<meta content="Today at Chez Zo&eacute;: soup &amp; salad, 12&nbsp;&euro;" property="og:description">
<meta property="og:title" content="Lunch menu">
<meta property="og:site_name" content="Chez Zo\u00e9">
<meta property="og:image" content="/terrace.png">
</head><body><h1>Menu</h1></body></html>""")
PY
python3 -u -m http.server --bind 127.0.0.1 --directory "$tmp/site" 0 >"$tmp/site.log" 2>&1 &
echo $! >"$tmp/site.pid"
for _ in $(seq 100); do grep -q ' port ' "$tmp/site.log" && break; sleep 0.05; done
site_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$tmp/site.log" | head -1)
background bob-link /dev/null "  bob" cli bob listen --count 1 --for 60  # the link (step 8d read what was waiting)
wait_for bob-link "online as"
foreground alice cli alice send u1002 "Lunch here? http://127.0.0.1:$site_port/menu.html?utm_source=chat"
wait_done bob-link

step "10. Alice sends Bob a photo: the upload's progress, the message with its thumbnail, Bob's download, the same bytes on both sides"
convert -seed 3 -size 3000x2000 plasma:fractal -quality 90 "$tmp/beach.jpg"
background bob-photo /dev/null "  bob" cli bob listen --count 2 --for 60  # the message, then its file
wait_for bob-photo "online as"
foreground alice cli alice send u1002 --file "$tmp/beach.jpg" "the beach today :)"
wait_done bob-photo
saved=$(sed -n 's/.*\[file \([^,]*\),.*saved\].*/\1/p' "$tmp/bob-photo.out" | head -1)
note "sha256 on Alice's side: $(sha256sum <"$tmp/beach.jpg" | cut -c1-16)...  $(stat -c %s "$tmp/beach.jpg") bytes"
note "sha256 on Bob's side:   $(sha256sum <"$saved" | cut -c1-16)...  $(stat -c %s "$saved") bytes, $saved"
cmp -s "$tmp/beach.jpg" "$saved" && note "the same bytes on both sides"

step "11. Alice calls Bob; he answers; Alice hangs up after 2 s connected; both call logs show it"
note "the call's media engine is a stand-in: signalling only, no sound"
background bob-answer /dev/null "  bob" cli bob answer
wait_for bob-answer "waiting for a call"
foreground alice cli alice call --for 2 u1002 </dev/null
wait_done bob-answer
# Bob's library asked the service's ICE endpoint for the call's servers.
servers=$(sed -n 's/.*ICE servers fetched from [^ ]*: \(.*\) (TURN user \(.*\))$/\1, TURN user \2/p' \
  "$tmp/bob.log" | head -1)
[ -n "$servers" ] || { echo "demo: Bob's call got no servers from the ICE endpoint" >&2; exit 1; }
note "Bob's side asked the service's ICE endpoint for the call's servers ($(grep -c '^ice u1002: 200' "$tmp/storage.log") request); it got:"
note "$servers"
foreground alice cli alice calls u1002
foreground "  bob" cli bob calls u1001

step "12. Alice, Bob and Carol meet in a conference of group #77; Carol leaves, then Bob, then Alice"
note "signalling only: each publishes one stream and receives the others', through the service's forwarding unit"
mkfifo "$tmp/calice.in" "$tmp/cbob.in" "$tmp/ccarol.in"
background calice "$tmp/calice.in" "alice" cli alice conference "#77"
exec 7>"$tmp/calice.in"
wait_for calice "publishing stream 1"
background cbob "$tmp/cbob.in" "  bob" cli bob conference "#77"
exec 8>"$tmp/cbob.in"
wait_for cbob "receiving u1001 stream 1"
wait_for calice "receiving u1002 stream 1"
background ccarol "$tmp/ccarol.in" "carol" cli carol conference "#77"
exec 9>"$tmp/ccarol.in"
wait_for ccarol "receiving u1002 stream 1"
wait_for calice "receiving u1004 stream 1"
wait_for cbob "receiving u1004 stream 1"
echo leave >&9
wait_done ccarol
wait_for calice "u1004 left"
wait_for cbob "u1004 left"
echo leave >&8
wait_done cbob
wait_for calice "u1002 left"
echo leave >&7
wait_done calice
exec 7>&- 8>&- 9>&-

step "13. Alice and Bob switch on end-to-end protection: the first line asks for keys, the rest travel encrypted"
mkfifo "$tmp/ealice.in" "$tmp/ebob.in"
background ealice "$tmp/ealice.in" "alice" cli alice --e2e chat u1002
exec 7>"$tmp/ealice.in"
wait_for ealice "online as u1001"
background ebob "$tmp/ebob.in" "  bob" cli bob --e2e chat u1001
exec 8>"$tmp/ebob.in"
wait_for ebob "online as u1002"
echo "Shall we keep this between us?" >&7
wait_for ealice "end-to-end with u1002: active"
wait_for ebob "end-to-end with u1001: active"
echo "The launch moves to Thursday." >&7
wait_for ebob "u1001 [encrypted]: The launch moves to Thursday."
echo "Understood, Thursday it is." >&8
wait_for ealice "u1002 [encrypted]: Understood"
exec 7>&- 8>&-
wait_done ealice
wait_done ebob
note "both compare the fingerprint of their conversation (read it out over the phone):"
foreground alice cli alice fingerprint u1002
foreground "  bob" cli bob fingerprint u1001
a_fp=$(cli alice fingerprint u1002 | sed -n 's/.*fingerprint //p')
b_fp=$(cli bob fingerprint u1001 | sed -n 's/.*fingerprint //p')
[ -n "$a_fp" ] && [ "$a_fp" = "$b_fp" ] && note "the fingerprints match: nobody sits between them"
note "Bob's conversation list shows which conversations are protected:"
foreground "  bob" cli bob conversations
if grep -rqa -e "Thursday" "$tmp/service" "$tmp/service.log"; then
  echo "demo: the service holds an encrypted text in plain" >&2
  exit 1
fi
note "the service's store and log hold no trace of the encrypted lines"

# ---- a Python program as a third user ------------------------------------

python=$(sed -n "s/^ZALVIO_PYTHON_EXECUTABLE:[A-Z]*=//p" "$build/CMakeCache.txt")
if [ -n "$python" ] && cmake --build "$build" -j "${JOBS:-2}" --target _zalvio >/dev/null 2>&1; then
  step "14. A Python program joins: examples/echo_bot.py, user u1003, answers every message"
  "$build/zalvio-service" mint-token --data "$tmp/service" --uid 1003 >"$tmp/bot.token"
  PYTHONPATH=$build/python "$python" examples/echo_bot.py --server "127.0.0.1:$port" \
    --ca "$tmp/service/ca.pem" --token-file "$tmp/bot.token" --data "$tmp/bot" >"$tmp/bot.log" 2>&1 &
  echo $! >"$tmp/bot.pid"
  for _ in $(seq 300); do grep -q '^echo bot: online' "$tmp/bot.log" && break; sleep 0.05; done
  grep '^echo bot: online' "$tmp/bot.log" | sed 's/^/    bot | /'
  # One chat, so the answer (which may come within milliseconds) reaches
  # the same process that sent the question.
  mkfifo "$tmp/balice.in"
  background balice "$tmp/balice.in" "alice" cli alice chat u1003
  exec 7>"$tmp/balice.in"
  wait_for balice "online as u1001"
  echo "Hello, bot!" >&7
  wait_for balice "u1003: echo: Hello, bot!"
  exec 7>&-
  wait_done balice
  grep '^echo bot: answered' "$tmp/bot.log" | sed 's/^/    bot | /'
fi

printf '\nDone: every process the demo started has been stopped.\n'
