#!/usr/bin/env bash
# The test command: install dependencies, build, start the test services, run
# every test with ctest (its summary printed last), stop the services, and exit
# with the tests' status.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${TARVO_BUILD_DIR:-$root/build}
jobs=${TARVO_JOBS:-$(nproc)}

phase() { printf '== %s (%ds)\n' "$1" "$SECONDS"; }

phase "install dependencies"
"$here/install-deps.sh"

phase "check formatting"
"$here/format.sh" --check

phase "build"
# Paths relative to the checkout let a fresh clone reuse earlier compilations.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=$werror >/dev/null
cmake --build "$build" -j "$jobs"

phase "start test services"
# Every run gets services with fresh data: a broker that kept the topics of
# earlier runs grows slower with each run. Set TARVO_SERVICES_DIR to reuse one.
fresh=""
if [ -z "${TARVO_SERVICES_DIR:-}" ]; then
  fresh=$(mktemp -d /tmp/tarvo-test-services.XXXXXX)
  export TARVO_SERVICES_DIR=$fresh
fi
# Stopping is quiet so that ctest's summary stays the last thing printed.
cleanup() {
  "$here/services.sh" down >/dev/null 2>&1 || true
  [ -z "$fresh" ] || rm -rf "$fresh"
}
trap cleanup EXIT
"$here/services.sh" up t
eval "$("$here/services.sh" env)"

phase "run tests"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=$?
exit $status
