#!/usr/bin/env bash
# Requests per second of /areyoubusy with keep-alive off ("Connection: close"
# on every request) on loopback. The server is pinned to SERVER_CPUS (default
# the first two cores), wrk to CLIENT_CPUS (default the remaining ones).
# Besides wrk's figures it prints the server's CPU time per request and what
# that time allows on its cores, wrk's own CPU use, and the machine load
# before and after: on a shared machine the server may get less than its
# cores, and the CPU time per request shows its cost all the same.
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
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/areyoubusy" >/dev/null && break; sleep 0.05; done
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
echo "server on cores $server_cpus, wrk (${client_cores} threads) on cores $client_cpus, keep-alive off"
echo "load before: $(cat /proc/loadavg)"
before=$(cpu_ticks)
start=$(date +%s.%N)
/usr/bin/time -f "%e %U %S" -o "$out.time" taskset -c "$client_cpus" \
  wrk -t"$client_cores" -c64 -d"${secs}s" --latency -H "Connection: close" \
  "http://127.0.0.1:$port/areyoubusy" | tee "$out"
after=$(cpu_ticks)
echo "load after: $(cat /proc/loadavg)"
requests=$(awk '/requests in/ {print $1}' "$out")
read -r wall user sys <"$out.time"
awk -v r="$requests" -v t=$((after - before)) -v hz="$ticks" -v cores="$server_cores" \
  -v wall="$wall" -v wu="$user" -v ws="$sys" 'BEGIN {
    us = t / hz * 1e6 / r
    printf "server CPU per request: %.1f us (%.2f of %d cores busy); at that cost %d cores serve %.0f requests/s\n",
      us, t / hz / wall, cores, cores, cores * 1e6 / us
    printf "wrk CPU: %.2f cores\n", (wu + ws) / wall
  }'
rm -f "$out.time"
