#!/usr/bin/env bash
# scripts/run.sh against the built binary and the test services' Kafka, with
# TARVO_SKIP_SETUP=1 (nothing installed, built or started): on a port another
# program holds it must say that the port is in use, name TARVO_LISTEN_PORT
# and end with a non-zero status, whether the service starts with "maketokens"
# (a fresh home) or with host and port (tokens already there), and for a range
# whose every port is held; on a free port it serves, ends in order on
# SIGTERM with the service's status, and says nothing about ports.
#
#   run_script.sh TARVO_BINARY REPOSITORY
set -euo pipefail

bin=$(realpath "$1")
repo=$(realpath "$2")
[ -n "${TARVO_TEST_KAFKA_PLAIN:-}" ] || {
  echo "TARVO_TEST_KAFKA_PLAIN is not set: start the test services and load their environment" >&2
  exit 1
}

work=$(mktemp -d /tmp/tarvo-run-script.XXXXXX)
holder="" runner=""
finish() {
  for p in $runner $holder; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

# Another program holds a loopback port for as long as it runs; it writes the
# port once it listens.
"${PYTHON:-/usr/bin/python3}" -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True: time.sleep(60)
' "$work/held" &
holder=$!
for _ in $(seq 300); do [ -s "$work/held" ] && break; sleep 0.1; done
held=$(cat "$work/held" 2>/dev/null || true)
[ -n "$held" ] || { echo "no program could hold a port" >&2; exit 1; }

# A home as run.sh leaves it: its tarvo.env, and the tokens when $2 is "tokens".
make_home() {
  local home=$1 tokens=$2
  mkdir -p "$home"
  printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\n' "$TARVO_TEST_KAFKA_PLAIN" >"$home/tarvo.env"
  if [ "$tokens" = tokens ]; then
    echo ADMINTOKEN >"$home/admin.tok"
    echo USERTOKEN >"$home/user.tok"
  fi
}

# run.sh in home $1 on port $2; "exec" keeps its process id that of a job
# started with "run ... &", so a signal to that job reaches the script itself.
run() {
  exec env TARVO_SKIP_SETUP=1 TARVO_BUILD_DIR="$(dirname "$bin")" TARVO_HOME="$1" \
    TARVO_LISTEN_PORT="$2" "$repo/scripts/run.sh"
}

failed=0
bad=0
fail() {
  echo "$*" >&2
  bad=1
}
# Shows what run.sh printed in case $1 when a check of it failed.
shown() {
  if [ "$bad" -ne 0 ]; then
    echo "--- $1" >&2
    cat "$work/$1.out" >&2
    failed=1
    bad=0
  fi
}

# name | tokens in the home | TARVO_LISTEN_PORT
cases=(
  "maketokens|none|$held"
  "host-and-port|tokens|$held"
  "range|tokens|$held:$held"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name tokens port <<<"$c"
  home="$work/$name"
  make_home "$home" "$tokens"
  status=0
  (run "$home" "$port") >"$work/$name.out" 2>&1 &
  runner=$!
  wait "$runner" || status=$?
  runner=""
  out=$(cat "$work/$name.out")
  [ "$status" -ne 0 ] || fail "$name: run.sh ended with status 0"
  grep -qF "run: port $port on 127.0.0.1 is in use" <<<"$out" || fail "$name: no word that port $port is in use"
  grep -qF "TARVO_LISTEN_PORT=" <<<"$out" || fail "$name: no word of TARVO_LISTEN_PORT"
  if grep -qF "TARVO serves" <<<"$out"; then fail "$name: says it serves"; fi
  shown "$name"
done

# A free port: it serves, and SIGTERM ends it in order without a word of ports.
home="$work/free"
make_home "$home" tokens
first=$((20000 + RANDOM % 20000))
(run "$home" "$first:60000") >"$work/free.out" 2>&1 &
runner=$!
for _ in $(seq 600); do
  grep -q "^TARVO serves http://127.0.0.1:" "$work/free.out" && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.2
done
if grep -q "^TARVO serves http://127.0.0.1:" "$work/free.out"; then
  kill -TERM "$runner"
  status=0
  wait "$runner" || status=$?
  runner=""
  # The service ends by the signal it was sent, and the script with its status.
  [ "$status" -eq 143 ] || fail "free port: run.sh ended with status $status after SIGTERM, not 143"
  if grep -q "in use" "$work/free.out"; then fail "free port: speaks of a port in use"; fi
else
  fail "free port: run.sh did not serve"
fi
shown free

[ "$failed" -eq 0 ] || exit 1
echo "run.sh: a held port is named as in use with TARVO_LISTEN_PORT and a non-zero status; a free one serves"
