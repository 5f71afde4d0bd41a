#!/usr/bin/env bash
# Peak memory of the started service while busy with large bodies: 64 wrk
# connections post 2 MB form bodies to /producetotopic (a 2 MB value and a
# wrong token: each body is read whole, parsed and refused) for SECONDS, on
# loopback. Each build is started afresh for each run, so its peak resident
# memory (VmHWM) is that run's; the builds take turns, run by run. Per run:
# the requests served, the service's CPU per request, its peak, and its
# resident memory right after the load and 10 s later (the idle release
# comes at the first five-second check that finds no request).
#
# A build is a tarvo binary, optionally followed by "@" and allocator
# settings given to it as MALLOC_CONF (a jemalloc build reads them over its
# compiled-in ones):
#
#   bench/server/busy_memory.sh ROUNDS SECONDS BUILD...
#   bench/server/busy_memory.sh 2 20 build/tarvo build/tarvo@narenas:8
#
# Needs the test services (scripts/services.sh env) for the service's Kafka.
set -euo pipefail
rounds=${1:?rounds}
secs=${2:?seconds}
shift 2
[ $# -gt 0 ] || {
  echo "name at least one build" >&2
  exit 2
}
[ -n "${TARVO_TEST_KAFKA_PLAIN:-}" ] || {
  echo "TARVO_TEST_KAFKA_PLAIN is not set: start the test services and load their environment" >&2
  exit 1
}

work=$(mktemp -d /tmp/tarvo-busy-memory.XXXXXX)
pid=""
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# The body is built once; wrk reads it from the script's folder.
{
  printf 'topic=busymemory&companyname=acme&value='
  head -c $((2 << 20)) /dev/zero | tr '\0' 'a'
  printf '&tarvotoken=WRONGTOKEN'
} >"$work/body"
cat >"$work/post.lua" <<EOF
local f = assert(io.open("$work/body", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF

ticks=$(getconf CLK_TCK)
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run BUILD: one run of one build; prints one line.
run() {
  local spec=$1 bin conf home
  bin=$(realpath "${spec%%@*}")
  conf=""
  [ "$spec" != "$bin" ] && conf=${spec#*@}
  home="$work/home"
  rm -rf "$home"
  mkdir -p "$home"
  printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\nTARVODEBUG=0\n' \
    "$TARVO_TEST_KAFKA_PLAIN" >"$home/tarvo.env"
  printf USERTOKEN >"$home/user.tok"
  printf ADMINTOKEN >"$home/admin.tok"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  if [ -n "$conf" ]; then
    (cd "$home" && MALLOC_CONF=$conf exec "$bin" 127.0.0.1 "$port") >"$home/out.log" 2>&1 &
  else
    (cd "$home" && exec env -u MALLOC_CONF "$bin" 127.0.0.1 "$port") >"$home/out.log" 2>&1 &
  fi
  pid=$!
  local up=0
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/areyoubusy" && {
      up=1
      break
    }
    sleep 0.1
  done
  if [ $up -ne 1 ]; then
    echo "$spec did not start:" >&2
    tail -20 "$home/out.log" >&2
    exit 1
  fi
  sleep 2
  local start_kb before after out requests bad
  start_kb=$(status_kb "$pid" VmRSS)
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c64 -d"${secs}s" -s "$work/post.lua" "http://127.0.0.1:$port/producetotopic")
  after=$(cpu_ticks "$pid")
  local peak_kb end_kb
  peak_kb=$(status_kb "$pid" VmHWM)
  end_kb=$(status_kb "$pid" VmRSS)
  sleep 10
  local idle_kb
  idle_kb=$(status_kb "$pid" VmRSS)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  bad=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  awk -v spec="$spec" -v n="$requests" -v t=$((after - before)) -v hz="$ticks" \
    -v s="$start_kb" -v p="$peak_kb" -v e="$end_kb" -v i="$idle_kb" -v bad="$bad" 'BEGIN {
      printf "%s: %d requests, %.2f ms CPU per request; RSS at start %.1f MB, peak %.1f MB, at the end %.1f MB, 10 s later %.1f MB %s\n",
        spec, n, t / hz * 1000 / n, s / 1024, p / 1024, e / 1024, i / 1024, bad
    }'
}

echo "busy_memory: $rounds rounds of $secs s, 64 connections; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  for spec in "$@"; do
    run "$spec"
  done
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
