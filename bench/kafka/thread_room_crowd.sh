#!/usr/bin/env bash
# Runs thread-room benchmark binaries in turns beside a crowd of sleeping
# processes, as on a machine running a couple of thousand of them, where a
# count of the user's threads reads that many status files.
#
#   bench/kafka/thread_room_crowd.sh N ROUNDS BINARY... [-- benchmark flags]
#
# N sleeping processes of this user (each ends by itself after 600 s at the
# latest; all are killed by their process ids when the script ends), then
# ROUNDS rounds, each running every BINARY once with the flags given.
set -u
n=${1:?number of processes}
rounds=${2:?rounds}
shift 2
bins=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  bins+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT INT TERM
for ((i = 0; i < n; i++)); do
  sleep 600 &
  pids+=($!)
done
echo "=== $n sleeping processes; $(ls /proc | grep -c '^[0-9]') processes and $(cut -d' ' -f4 /proc/loadavg | cut -d/ -f2) threads on the machine"
for ((r = 1; r <= rounds; r++)); do
  for b in "${bins[@]}"; do
    echo "=== round $r: $b ($(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$b" "$@" 2>&1 | grep -v '^\*\*\*WARNING'
  done
done
