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
# TARVO_JOBS the build's parallelism. TARVO_SKIP_SETUP=1 skips installing,
# building and starting the local services: the binary already built in the
# build folder serves, on the services already running (a test runs the script
# so against the test services).
#
# When the service ends before it serves (a named port that is in use makes
# it name port -1 and end at once), the script says so, names the setting
# that chooses another port and ends with a non-zero status.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${TARVO_BUILD_DIR:-$root/build}
home=${TARVO_HOME:-$root/run}
host=${TARVO_HOST:-127.0.0.1}
port=${TARVO_LISTEN_PORT:-8080}
caller=$(pwd)

if [ "${TARVO_SKIP_SETUP:-0}" != 1 ]; then
  "$here/install-deps.sh"
  # Paths relative to the checkout let a fresh clone reuse earlier compilations.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  # Only the service: options a test build chose in the same folder stay as they are.
  cmake --build "$build" -j "${TARVO_JOBS:-$(nproc)}" --target tarvo
  "$here/services.sh" up
fi
[ -x "$build/tarvo" ] || {
  echo "run: no service binary at $build/tarvo (TARVO_BUILD_DIR names the build folder)" >&2
  exit 1
}

mkdir -p "$home"
home=$(cd "$home" && pwd)
if [ ! -f "$home/tarvo.env" ]; then
  eval "$("$here/services.sh" env)"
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
stopping=""
trap 'stopping=1; kill -INT $pid 2>/dev/null || true' INT
trap 'stopping=1; kill -TERM $pid 2>/dev/null || true' TERM HUP

# Where a path is shown, show it from the caller's folder when it lies below it.
shown() {
  case $1 in
    "$caller"/*) echo "${1#"$caller"/}" ;;
    *) echo "$1" ;;
  esac
}

served="" answered=""
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -s tarvo.txt ]; then
    served=$(tr -d '\n' <tarvo.txt)
    url="http://${served%,*}:${served#*,}"
    if curl -s -o /dev/null "$url/areyoubusy"; then
      answered=1
      toks=$(shown "$home")
      echo "TARVO serves $url"
      echo "Tokens: $toks/admin.tok (administrator) and $toks/user.tok (user)"
      echo "Try: curl -s \"$url/tarvostats\" --data-urlencode \"tarvotoken=\$(cat $toks/admin.tok)\""
      break
    fi
  fi
  sleep 0.2
done

# wait returns early (with 128 + the signal) when a trapped signal arrives:
# wait again until the service has ended, then take its own status.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || true
done
status=0
wait "$pid" || status=$?

# Ended before it served, not stopped from here: a named port that is in use
# makes the service write port -1 to tarvo.txt and end ("listen tcp
# ...:-1: invalid port"), which says little to someone who only ran this script.
if [ -z "$answered" ] && [ -z "$stopping" ]; then
  [ -s tarvo.txt ] && served=$(tr -d '\n' <tarvo.txt)
  if [ -n "$served" ]; then
    if [ "${served#*,}" = "-1" ]; then
      echo "run: port $port on $host is in use, so TARVO could not serve." >&2
    else
      echo "run: TARVO ended before it served on ${served%,*} port ${served#*,}: is the port in use?" >&2
    fi
    echo "run: choose another port with TARVO_LISTEN_PORT, for example" \
      "TARVO_LISTEN_PORT=8081 $0, or a range whose first free port is taken:" \
      "TARVO_LISTEN_PORT=8080:8099 $0" >&2
  else
    echo "run: TARVO ended before it chose its port; its last lines above say why." >&2
  fi
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
