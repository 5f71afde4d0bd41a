#!/usr/bin/env bash
# The run command: install dependencies, build, start a local Kafka (and the
# other local services), write a tarvo.env that points at it when there is
# none, make the two tokens on the first start, and run TARVO in the
# foreground from the folder given by TARVO_HOME (default: ./run in the
# repository). Once the service answers, three lines say where it is, where
# the tokens are and one call to try. Ctrl-C (or SIGTERM) stops it in order.
#
# Re-running is safe: an existing tarvo.env, admin.tok and user.tok are kept.
# TARVO_HOST (127.0.0.1) and TARVO_LISTEN_PORT (8080; a range A:B takes the
# first free port) choose the address, TARVO_BUILD_DIR the build folder,
# TARVO_JOBS the build's parallelism.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${TARVO_BUILD_DIR:-$root/build}
home=${TARVO_HOME:-$root/run}
host=${TARVO_HOST:-127.0.0.1}
port=${TARVO_LISTEN_PORT:-8080}
caller=$(pwd)

"$here/install-deps.sh"
# Paths relative to the checkout let a fresh clone reuse earlier compilations.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the service: options a test build chose in the same folder stay as they are.
cmake --build "$build" -j "${TARVO_JOBS:-$(nproc)}" --target tarvo
"$here/services.sh" up
eval "$("$here/services.sh" env)"

mkdir -p "$home"
home=$(cd "$home" && pwd)
if [ ! -f "$home/tarvo.env" ]; then
  (
    umask 077
    cat >"$home/tarvo.env" <<ENV
# Written by scripts/run.sh for a local Kafka on loopback.
KAFKA_CONNECT_BOOTSTRAP_SERVERS=$TARVO_TEST_KAFKA_PLAIN
ONPREM=1
ENV
  )
  echo "run: wrote $home/tarvo.env" >&2
fi

cd "$home"
# The service writes "host,port" here once it has chosen them.
rm -f tarvo.txt
# Its own session: a Ctrl-C in the terminal reaches it once, through the trap
# below, instead of twice (a second signal ends the service at once).
if [ ! -e admin.tok ] && [ ! -e user.tok ]; then
  TARVO_IP=$host TARVO_PORT=$port setsid "$build/tarvo" maketokens &
else
  [ -e admin.tok ] && [ -e user.tok ] ||
    echo "run: only one of admin.tok and user.tok exists in $home; remove it to make both anew" >&2
  setsid "$build/tarvo" "$host" "$port" &
fi
pid=$!
trap 'kill -INT $pid 2>/dev/null || true' INT
trap 'kill -TERM $pid 2>/dev/null || true' TERM HUP

# Where a path is shown, show it from the caller's folder when it lies below it.
shown() {
  case $1 in
    "$caller"/*) echo "${1#"$caller"/}" ;;
    *) echo "$1" ;;
  esac
}

served=""
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -s tarvo.txt ]; then
    served=$(tr -d '\n' <tarvo.txt)
    url="http://${served%,*}:${served#*,}"
    if curl -s -o /dev/null "$url/areyoubusy"; then
      toks=$(shown "$home")
      echo "TARVO serves $url"
      echo "Tokens: $toks/admin.tok (administrator) and $toks/user.tok (user)"
      echo "Try: curl -s \"$url/tarvostats\" --data-urlencode \"tarvotoken=\$(cat $toks/admin.tok)\""
      break
    fi
  fi
  sleep 0.2
done

# wait returns early when a trapped signal arrives: wait again until the
# service has ended, and end with its status.
while :; do
  status=0
  wait "$pid" || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
exit "$status"
