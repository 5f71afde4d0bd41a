#!/usr/bin/env bash
# Installs what building, running and testing TARVO needs: Debian packages and
# the Kafka broker jars (Maven, from tools/kafka/pom.xml) in a cache folder
# outside the repository. Idempotent: quick and quiet when everything is there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
jars=${TARVO_KAFKA_JARS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/kafka-jars}

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  librdkafka-dev libcpp-httplib-dev nlohmann-json3-dev liblmdb-dev libmariadb-dev
  libcurl4-openssl-dev libssl-dev libre2-dev libutf8proc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev
  # test services and tools
  openjdk-17-jre-headless maven mariadb-server mariadb-client python3 python3-aiosmtpd
  openssl kcat wrk curl
  # data read at run time: the English tagger's statistics (GPL-3, never copied
  # into the repository)
  liblingua-en-tagger-perl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine may carry its own Java and Maven outside Debian's packages.
if command -v java >/dev/null && java -version 2>&1 | grep -q '"17\|"2[0-9]'; then
  missing=("${missing[@]/openjdk-17-jre-headless}")
fi
command -v mvn >/dev/null && missing=("${missing[@]/maven}")
read -r -a missing <<< "${missing[*]}"

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # Services are started by scripts/services.sh, never by the package scripts.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Kafka broker jars, keyed by the pom's content so a version change refetches.
stamp=$(sha256sum "$root/tools/kafka/pom.xml" | cut -c1-16)
if [ ! -f "$jars/.stamp-$stamp" ]; then
  echo "install-deps: fetching the Kafka broker jars into $jars" >&2
  rm -rf "$jars.tmp"
  mkdir -p "$(dirname "$jars")"
  (cd "$root/tools/kafka" && mvn -q -B dependency:copy-dependencies -DoutputDirectory="$jars.tmp" >&2)
  rm -rf "$jars"
  mv "$jars.tmp" "$jars"
  touch "$jars/.stamp-$stamp"
fi
