#!/usr/bin/env bash
# Requests per second of /areyoubusy with keep-alive off ("Connection: close"
# on every request) on loopback, 64 connections. The server is pinned to
# SERVER_CPUS (default the first two cores), the load generator to
# CLIENT_CPUS (default the remaining ones). Two generators run one after the
# other against the same server: wrk, and bench_busy_load (an epoll client of
# this project that checks every reply and spends less CPU per request). For
# each it prints the rate, the server's CPU time per request and what that
# time allows on its cores, the generator's own CPU use, and the machine load
# before and after: on a shared machine the server may get less than its
# cores, and the CPU time per request shows its cost all the same. A
# generator that uses about as much CPU as it is given limits the rate.
# Usage: bench/http/areyoubusy.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0-1}
ncpu=$(nproc)
if [ "$ncpu" -gt 2 ]; then client_cpus=${CLIENT_CPUS:-2-$((ncpu - 1))}; else client_cpus=${CLIENT_CPUS:-0-$((ncpu - 1))}; fi
server_cores=$(taskset -c "$server_cpus" nproc)
client_cores=$(taskset -c "$client_cpus" nproc)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$server_cpus" "$build/bench/http/bench_areyoubusy_server" "$port" >/dev/null &
server=$!
out=$(mktemp)
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -f "$out" "$out.time"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/areyoubusy" >/dev/null && break; sleep 0.05; done
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# measure NAME COMMAND...: runs the generator pinned to the client cores and
# prints the server's CPU per request and the generator's CPU.
measure() {
  local name=$1
  shift
  echo "== $name on cores $client_cpus ($client_cores), server on cores $server_cpus, keep-alive off, 64 connections"
  echo "load before: $(cat /proc/loadavg)"
  local before after
  before=$(cpu_ticks)
  /usr/bin/time -f "%e %U %S" -o "$out.time" taskset -c "$client_cpus" "$@" | tee "$out"
  after=$(cpu_ticks)
  echo "load after: $(cat /proc/loadavg)"
  local rate wall user sys
  rate=$(awk '/Requests\/sec:/ {print $2}' "$out")
  read -r wall user sys <"$out.time"
  awk -v rate="$rate" -v t=$((after - before)) -v hz="$ticks" -v cores="$server_cores" \
    -v wall="$wall" -v wu="$user" -v ws="$sys" -v gcores="$client_cores" -v name="$name" 'BEGIN {
      r = rate * wall
      us = t / hz * 1e6 / r
      printf "server CPU per request: %.1f us (%.2f of %d cores busy); at that cost %d cores serve %.0f requests/s\n",
        us, t / hz / wall, cores, cores, cores * 1e6 / us
      printf "%s CPU: %.2f of the %d cores it was given (%.1f us per request)\n",
        name, (wu + ws) / wall, gcores, (wu + ws) * 1e6 / r
    }'
}

measure wrk wrk -t"$client_cores" -c64 -d"${secs}s" --latency -H "Connection: close" \
  "http://127.0.0.1:$port/areyoubusy"
measure busy_load "$build/bench/http/bench_busy_load" "$port" 64 "$secs" "$client_cores"
