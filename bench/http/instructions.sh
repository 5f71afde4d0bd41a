#!/usr/bin/env bash
# User-space instructions the edge spends per request, counted by valgrind's
# callgrind in bench_areyoubusy_server (plain HTTP, keep-alive off): for each
# kind of request, a warm-up, the counters zeroed, then REQUESTS requests one
# after another on fresh connections, and the count divided by REQUESTS. No
# load moves these figures, so builds compare on a shared machine. Several
# build directories are measured in turns, kind by kind, in one run.
# Usage: bench/http/instructions.sh [requests] build-dir...
set -euo pipefail
requests=${1:-5000}
shift
[ $# -gt 0 ] || set -- build

# The kinds of request, as sent: a GET, a chunked POST (the fallback route
# reads its body) and an HTTP/1.0 GET.
kinds=(get chunked http10)
declare -A request=(
  [get]='GET /areyoubusy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'
  [chunked]='POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nname=\r\n3\r\nabc\r\n0\r\n\r\n'
  [http10]='GET /areyoubusy HTTP/1.0\r\n\r\n'
)

# send PORT COUNT BYTES: COUNT requests one after another, each on its own
# connection, every reply read to the server's close.
send() {
  python3 - "$1" "$2" "$3" <<'EOF'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
data = sys.argv[3].encode().decode("unicode_escape").encode("latin1")
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(data)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit("bad reply: %r" % reply[:200])
EOF
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "requests per kind: $requests; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in "${kinds[@]}"; do
  for build in "$@"; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    out="$work/callgrind.out"
    valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
      "$build/bench/http/bench_areyoubusy_server" "$port" >/dev/null 2>"$work/valgrind.log" &
    server=$!
    for _ in $(seq 600); do
      curl -sf "http://127.0.0.1:$port/areyoubusy" >/dev/null 2>&1 && break
      sleep 0.1
    done
    send "$port" 200 "${request[$kind]}"
    callgrind_control -z "$server" >/dev/null 2>&1
    send "$port" "$requests" "${request[$kind]}"
    callgrind_control -d "$server" >/dev/null 2>&1
    kill "$server"
    wait "$server" 2>/dev/null || true
    # The dump made after the requests: the file with the highest part number.
    dump=$(ls -v "$out.$server".* | tail -1)
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
    printf '%-8s %-40s %8d instructions per request\n' "$kind" "$build" $((total / requests))
    rm -f "$out.$server"*
  done
done
