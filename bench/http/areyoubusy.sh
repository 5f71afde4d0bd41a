#!/usr/bin/env bash
# Requests per second of /areyoubusy with keep-alive off ("Connection: close"
# on every request) on loopback. The server is pinned to SERVER_CPUS (default
# the first two cores), wrk to the remaining ones when there are any.
# Usage: bench/http/areyoubusy.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
secs=${2:-10}
server_cpus=${SERVER_CPUS:-0-1}
ncpu=$(nproc)
if [ "$ncpu" -gt 2 ]; then client_cpus=${CLIENT_CPUS:-2-$((ncpu - 1))}; else client_cpus=${CLIENT_CPUS:-0-$((ncpu - 1))}; fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$server_cpus" "$build/bench/http/bench_areyoubusy_server" "$port" >/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/areyoubusy" >/dev/null && break; sleep 0.05; done
echo "server on cores $server_cpus, wrk on cores $client_cpus, keep-alive off"
taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" --latency -H "Connection: close" \
  "http://127.0.0.1:$port/areyoubusy"
