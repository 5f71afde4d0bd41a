#!/usr/bin/env bash
# scripts/services.sh on a state folder of its own: a failed MariaDB install
# leaves nothing the next "up" trusts, which then installs anew; two state
# folders started at once both come up, each server's scratch files in its
# own folder's temporary folder; "up t" on a
# running set without cluster T starts T, or refuses with the reason; it never
# reports the set up while nothing of ours listens on T's ports.
#
#   services_test.sh ROOT     ROOT is the checkout holding scripts/services.sh
set -euo pipefail
root=${1:?checkout}
svc=$root/scripts/services.sh
state=$(mktemp -d /tmp/tarvo-services-test.XXXXXX)
# A second set, started at the same time as the first.
state2=$(mktemp -d /tmp/tarvo-services-test2.XXXXXX)
export TARVO_SERVICES_DIR=$state
others=()
cleanup() {
  local pid
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$svc" down >/dev/null 2>&1 || true
  TARVO_SERVICES_DIR=$state2 "$svc" down >/dev/null 2>&1 || true
  rm -rf "$state" "$state2"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

node_pid() { cat "$state/kafka-t/node$1/kafka.pid" 2>/dev/null || true; }
node_running() {
  local pid
  pid=$(node_pid "$1")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}
# The brokers T lists on one node's PLAINTEXT address.
t_brokers() { kcat -b "$1" -L -m 10 2>/dev/null | grep -c '^  broker ' || true; }
nth() {
  local IFS=,
  local a=($1)
  echo "${a[$2]}"
}

step "a MariaDB install that fails leaves no data folder the next up trusts"
# As seen when several installs ran at once: part of the system tables
# written, then a failure.
mkdir -p "$state/failing-bin"
cat > "$state/failing-bin/mariadb-install-db" <<'EOF2'
#!/bin/sh
for a in "$@"; do case $a in --datadir=*) d=${a#--datadir=} ;; esac; done
mkdir -p "$d/mysql" && echo partial > "$d/mysql/db.frm"
echo "install cut short" >&2
exit 1
EOF2
chmod +x "$state/failing-bin/mariadb-install-db"
if out=$(PATH="$state/failing-bin:$PATH" "$svc" up 2>&1); then fail "'up' succeeded with a failing install: $out"; fi
grep -q 'mariadb-install-db failed' <<< "$out" || fail "the failed install is not named: $out"
[ ! -e "$state/mariadb/data" ] || fail "a failed install left a data folder: $(ls -A "$state/mariadb/data")"

step "a set without T, and a second set started at the same time"
# Both install MariaDB at once: sharing the system's temporary folder, one
# install removed the other's temporary tables and failed.
TARVO_SERVICES_DIR=$state2 "$svc" up > "$state/second-up.log" 2>&1 &
second=$!
"$svc" up
wait "$second" || fail "the second set did not come up: $(cat "$state/second-up.log")"
# Each MariaDB keeps its temporary tables in its own set's folder.
for s in "$state" "$state2"; do
  tmpdir=$(mariadb --no-defaults --socket="$s/mariadb/mysql.sock" -uroot -N -e 'SELECT @@tmpdir') \
    || fail "the MariaDB of $s does not answer"
  [ "$tmpdir" = "$s/tmp" ] || fail "the MariaDB of $s keeps its temporary tables in $tmpdir"
done
TARVO_SERVICES_DIR=$state2 "$svc" down
eval "$("$svc" env)"
t1=$(nth "$TARVO_TEST_KAFKA_T_PLAIN" 0)
t2=$(nth "$TARVO_TEST_KAFKA_T_PLAIN" 1)
for n in 1 2 3; do
  ! node_running "$n" || fail "plain 'up' started T node $n"
done

step "a port of T taken by another program: refused with the port, nothing of T started"
held=${t2##*:}
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
print("listening", flush=True)
time.sleep(600)
' "$held" > "$state/holder.out" &
others+=($!)
for _ in $(seq 50); do
  grep -q listening "$state/holder.out" && break
  sleep 0.1
done
grep -q listening "$state/holder.out" || fail "the stand-in program did not take port $held"
if out=$("$svc" up t 2>&1); then fail "'up t' succeeded with port $held taken: $out"; fi
echo "$out"
grep -q "cannot start Kafka cluster T: port(s) $held taken by another program" <<< "$out" \
  || fail "the refusal does not name port $held: $out"
! grep -q 'services: up' <<< "$out" || fail "'up t' said up: $out"
for n in 1 2 3; do
  ! node_running "$n" || fail "T node $n started although the refusal came first"
done
kill "${others[0]}"
wait "${others[0]}" 2>/dev/null || true
others=()

step "up t on the running set starts T: three brokers, each node ours"
out=$("$svc" up t 2>&1) || fail "'up t' failed: $out"
grep -q 'services: up with cluster T' <<< "$out" || fail "no 'up with cluster T': $out"
[ "$(t_brokers "$t1")" = 3 ] || fail "T does not list three brokers on $t1"
for n in 1 2 3; do
  node_running "$n" || fail "T node $n is not running"
  tr '\0' ' ' < "/proc/$(node_pid "$n")/cmdline" | grep -qF "$state/kafka-t/node$n/server.properties" \
    || fail "the pid file of T node $n names another program"
done

step "a node that ended, its pid now another program's: started again"
dead=$(node_pid 3)
kill -9 "$dead"
while kill -0 "$dead" 2>/dev/null; do sleep 0.1; done
sleep 600 &
others+=($!)
echo "${others[0]}" > "$state/kafka-t/node3/kafka.pid"
out=$("$svc" up t 2>&1) || fail "'up t' failed after node 3 ended: $out"
[ "$(node_pid 3)" != "${others[0]}" ] || fail "the unrelated program was taken for node 3"
node_running 3 || fail "node 3 was not started again"
[ "$(t_brokers "$t1")" = 3 ] || fail "T does not list three brokers after node 3 came back"
kill "${others[0]}"
others=()

step "down leaves no T node running"
pids=("$(node_pid 1)" "$(node_pid 2)" "$(node_pid 3)")
"$svc" down
for pid in "${pids[@]}"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after down"
done
echo "PASS"
