#!/usr/bin/env bash
# The run command: install dependencies, build, start a local Kafka (and the
# other local services), write a tarvo.env that points at it when there is
# none, and run TARVO in the foreground from the folder given by TARVO_HOME
# (default: ./run in the repository).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${TARVO_BUILD_DIR:-$root/build}
home=${TARVO_HOME:-$root/run}

"$here/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
"$here/services.sh" up
eval "$("$here/services.sh" env)"

mkdir -p "$home"
if [ ! -f "$home/tarvo.env" ]; then
  umask 077
  cat > "$home/tarvo.env" <<ENV
# Written by scripts/run.sh for a local Kafka on loopback.
KAFKA_CONNECT_BOOTSTRAP_SERVERS=$TARVO_TEST_KAFKA_PLAIN
ONPREM=1
ENV
  echo "run: wrote $home/tarvo.env" >&2
fi

if [ ! -x "$build/tarvo" ]; then
  echo "run: the service binary is not built yet (only libraries and tests exist); nothing to start" >&2
  exit 0
fi
cd "$home"
exec "$build/tarvo" "${TARVO_HOST:-127.0.0.1}" "${TARVO_LISTEN_PORT:-8080}"
