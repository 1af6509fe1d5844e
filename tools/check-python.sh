#!/usr/bin/env bash
# Checks the Python package as people install it: `cmake --install` into
# the site directory (staged under a temporary DESTDIR) and `pip install .`
# (into a temporary target), each imported from there alone; then runs the
# echo bot from the pip-installed package against a stand-in service, with
# zalvio-cli as the user who writes to it. Exits non-zero on any failure.
#
# Usage: tools/check-python.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}

say() { echo "check-python: $*"; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
python=$(sed -n "s/^ZALVIO_PYTHON_EXECUTABLE:[A-Z]*=//p" "$build/CMakeCache.txt")
site=$(sed -n 's/^ZALVIO_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$python" ] && [ -n "$site" ] || { say "no Python package in $build (ZALVIO_PYTHON)"; exit 1; }
cmake --build "$build" -j "${JOBS:-2}" --target _zalvio zalvio-service zalvio-cli

tmp=$(mktemp -d /tmp/zalvio-python-XXXXXX)
service_pid=""
bot_pid=""
cleanup() {
  [ -n "$bot_pid" ] && kill "$bot_pid" 2>/dev/null && wait "$bot_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Imports zalvio from one directory alone and says where it came from.
import_from() {
  (cd "$tmp" && PYTHONPATH=$1 PYTHONNOUSERSITE=1 "$python" -c \
    'import sys, zalvio; print(zalvio.__file__, zalvio.__version__, file=sys.stderr)' 2>&1 >/dev/null)
}

DESTDIR=$tmp/staged cmake --install "$build" --component python >/dev/null
where=$(import_from "$tmp/staged$site")
case "$where" in "$tmp/staged$site/zalvio/"*) ;; *) say "cmake --install: $where"; exit 1 ;; esac
say "cmake --install puts it in $site: ok"

"$python" -m pip install -q --target "$tmp/pip" . 2>&1 | grep -v "as the 'root' user" || true
where=$(import_from "$tmp/pip")
case "$where" in "$tmp/pip/zalvio/"*) ;; *) say "pip install .: $where"; exit 1 ;; esac
say "pip install . : ok"

# The bot, installed by pip, answers a user of zalvio-cli.
"$root/$build/zalvio-service" --listen 127.0.0.1:0 --data "$tmp/service" >"$tmp/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$tmp/service.log" && break; sleep 0.1; done
port=$(awk '/^port /{print $2; exit}' "$tmp/service.log")
[ -n "$port" ] || { say "the service did not start"; cat "$tmp/service.log"; exit 1; }
"$root/$build/zalvio-service" mint-token --data "$tmp/service" --uid 1001 >"$tmp/user.token"
"$root/$build/zalvio-service" mint-token --data "$tmp/service" --uid 1002 >"$tmp/bot.token"

PYTHONPATH=$tmp/pip "$python" examples/echo_bot.py --server "127.0.0.1:$port" \
  --ca "$tmp/service/ca.pem" --token-file "$tmp/bot.token" --data "$tmp/bot" >"$tmp/bot.out" 2>&1 &
bot_pid=$!
for _ in $(seq 300); do grep -q 'echo bot: online' "$tmp/bot.out" && break; sleep 0.1; done
grep -q 'echo bot: online' "$tmp/bot.out" || { say "the bot did not come online"; cat "$tmp/bot.out"; exit 1; }

cli() {
  HOME=$tmp "$root/$build/zalvio-cli" --server "127.0.0.1:$port" --ca "$tmp/service/ca.pem" \
    --token-file "$tmp/user.token" --data "$tmp/user" --log "$tmp/user.log" --timeout 30 "$@"
}
cli send --wait-delivered u1002 "ping from zalvio-cli"
# The answer may reach the sending process itself, within milliseconds of
# the delivery: look in the stored conversation, listening between looks.
for _ in $(seq 15); do
  cli history u1002 >"$tmp/history.out" 2>&1 || true
  grep -q "u1002: echo: ping from zalvio-cli" "$tmp/history.out" && break
  cli listen --count 1 --for 2 >/dev/null 2>&1 || true
done
grep -q "u1002: echo: ping from zalvio-cli" "$tmp/history.out" || {
  say "no answer from the bot"; cat "$tmp/history.out" "$tmp/bot.out"; exit 1; }
say "the echo bot answered: $(grep -o 'echo: ping from zalvio-cli' "$tmp/history.out" | head -1)"
