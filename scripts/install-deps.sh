#!/usr/bin/env bash
# Installs what building, running and testing TARVO needs: Debian packages,
# librdkafka built from Debian's own source package, and the Kafka broker jars
# (Maven, from tools/kafka/pom.xml), the last two in cache folders outside the
# repository. Idempotent: quick and quiet when everything is there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarvo

# --bench-python NAME PACKAGE...: the Python interpreter of a benchmark's
# outside anchor, in a virtual environment of its own ($cache/NAME-venv) that
# holds the named PyPI packages; prints the interpreter's path and nothing
# else on standard output. Made once, then reused without the network.
if [ "${1:-}" = --bench-python ]; then
  [ $# -ge 3 ] || { echo "install-deps: --bench-python NAME PACKAGE..." >&2; exit 2; }
  venv=$cache/$2-venv
  shift 2
  py=$venv/bin/python
  has_all='import importlib.metadata as m, sys; [m.version(p) for p in sys.argv[1:]]'
  if ! "$py" -c "$has_all" "$@" 2>/dev/null; then
    echo "install-deps: making $venv ($* from PyPI)" >&2
    { python3 -m venv "$venv" && "$py" -m pip install -q "$@"; } >&2 ||
      { echo "install-deps: $venv could not be made" >&2; exit 1; }
  fi
  echo "$py"
  exit 0
fi

# Kafka broker lines whose jars are kept, one folder each (profiles of the pom).
kafka_lines=(4.1 3.9)

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libcpp-httplib-dev nlohmann-json3-dev liblmdb-dev libmariadb-dev
  libcurl4-openssl-dev libssl-dev libre2-dev libutf8proc-dev
  # the JSON layer's fast reading of whole windows
  libsimdjson-dev
  # the service's allocator: freed memory is kept for reuse while busy and
  # given back by decay once idle
  libjemalloc-dev
  # distributions and p-values (header-only)
  libboost-math-dev
  # the clustering report: PNG plots and PDF pages (cairo), the TrueType font
  # read through FreeType
  libcairo2-dev libfreetype-dev
  # building librdkafka from its Debian source package (dpkg-source unpacks it)
  dpkg-dev libsasl2-dev libzstd-dev liblz4-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang libclang-rt-14-dev clang-format
  # test services and tools
  openjdk-17-jre-headless maven mariadb-server mariadb-client python3 python3-aiosmtpd
  openssl kcat wrk curl
  # the report tests: a TrueType font to print with, and PDF checks (pdfinfo,
  # pdftotext, pdftoppm)
  fonts-dejavu-core poppler-utils
  # the logistic benchmark compares against the same steps written in numpy
  python3-numpy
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

# --- librdkafka ---------------------------------------------------------------
# Debian 12's librdkafka (2.0.2) builds a SCRAM final message that Kafka 4
# brokers refuse, and every release from 2.4.0 to 2.9.0 keeps a freed entry in
# its metadata cache when a topic is deleted and made again under the same name
# while the client still uses it, which kills the process. So the service is
# built against 2.14.2 from the source package of Debian's forky suite, with the
# features of Debian's binary package (SSL, SASL PLAIN/SCRAM/GSSAPI, zstd, lz4,
# zlib, curl for OIDC). The project's own patches (tools/librdkafka/*.patch,
# each with its reason at its top) go on after Debian's: a thread the system
# refuses must fail the call that needed it, never end the process. It goes
# into a prefix keyed by version and by the patches' content, reused once
# complete, so a changed patch builds anew beside the old build; CMake
# computes the same key, looks there by default and links it with a run path.
rdkafka_version=2.14.2
rdkafka_source_version=2.14.2-1
rdkafka_suite=forky
rdkafka_patches=("$root"/tools/librdkafka/*.patch)
rdkafka_patch_key=$(cat "${rdkafka_patches[@]}" | sha256sum | cut -c1-12)
rdkafka_prefix=${TARVO_RDKAFKA_PREFIX:-$cache/librdkafka-$rdkafka_version-$rdkafka_patch_key}
debian_mirror=${TARVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}

build_rdkafka() (
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-librdkafka.XXXXXX")
  stage=$(dirname "$rdkafka_prefix")/.stage-librdkafka-$$
  trap 'rm -rf "$work" "$stage"' EXIT
  fail() { tail -40 "$1" >&2; echo "install-deps: librdkafka $2 failed (log above)" >&2; exit 1; }

  # The source entry lives in a private apt state of its own, only for this
  # download: the machine's sources and package lists stay as they are. apt
  # checks the files against the archive's signed index.
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $rdkafka_suite main" \
    > "$work/apt/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${apt_opts[@]}" update > "$work/fetch.log" 2>&1 || fail "$work/fetch.log" "source index"
  # A suite that moves on serves only its newest version, so the pinned one can
  # leave the archive: say so, and what to do, instead of a bare apt error.
  served=$(apt-cache "${apt_opts[@]}" showsrc librdkafka 2>/dev/null | sed -n 's/^Version: //p' | sort -u | paste -sd ' ')
  if ! grep -qxF "$rdkafka_source_version" <<< "${served// /$'\n'}"; then
    {
      echo "install-deps: librdkafka source $rdkafka_source_version is no longer served by Debian's"
      echo "  $rdkafka_suite suite at $debian_mirror (served there now: ${served:-none})."
      echo "  Either move the pin to a served version (rdkafka_version and rdkafka_source_version"
      echo "  in scripts/install-deps.sh, TARVO_RDKAFKA_VERSION in CMakeLists.txt, and the docs)"
      echo "  and run the tests against it, or set TARVO_DEBIAN_MIRROR to an archive that still"
      echo "  serves $rdkafka_source_version in $rdkafka_suite (a dated snapshot of the Debian archive)."
    } >&2
    exit 1
  fi
  (cd "$work" && apt-get "${apt_opts[@]}" source "librdkafka=$rdkafka_source_version") \
    >> "$work/fetch.log" 2>&1 || fail "$work/fetch.log" "source download"
  rm -rf "$work/apt"

  cd "$work/librdkafka-$rdkafka_version"
  # Debian regenerates the telemetry protocol files with its own nanopb and
  # moves their include paths to match; this build keeps the files shipped in
  # the release, so that one patch is taken back out (every other stays).
  patch -R -p1 --no-backup-if-mismatch -s \
    < debian/patches/Use-nanopb-generated-header-paths-for-opentelemetry.patch \
    > "$work/patch.log" 2>&1 || fail "$work/patch.log" "reversing Debian's nanopb header paths"
  for p in "${rdkafka_patches[@]}"; do
    patch -p1 --forward --no-backup-if-mismatch -s < "$p" \
      >> "$work/patch.log" 2>&1 || fail "$work/patch.log" "applying $(basename "$p")"
  done
  # Debian's own compiler and linker flags for this package (hardening, bindnow).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow
  CFLAGS=$(dpkg-buildflags --get CFLAGS) CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    ./configure --prefix="$rdkafka_prefix" --no-download \
      --enable-ssl --enable-gssapi --enable-curl --enable-zstd --enable-lz4-ext --enable-zlib \
      > "$work/configure.log" 2>&1 || fail "$work/configure.log" "configure"
  for feature in WITH_SSL WITH_SASL_CYRUS WITH_SASL_SCRAM WITH_ZSTD WITH_LZ4_EXT WITH_ZLIB WITH_CURL; do
    grep -q "^#define $feature 1" config.h || { echo "install-deps: librdkafka built without $feature" >&2; exit 1; }
  done
  # The C library only; the service does not use the C++ wrapper.
  make -C src -j "$(nproc)" > "$work/build.log" 2>&1 || fail "$work/build.log" "build"
  make -C src install DESTDIR="$stage" > "$work/install.log" 2>&1 || fail "$work/install.log" "install"
  rm -rf "$rdkafka_prefix"
  mv "$stage$rdkafka_prefix" "$rdkafka_prefix"
  touch "$rdkafka_prefix/.complete"
)

if [ ! -f "$rdkafka_prefix/.complete" ]; then
  mkdir -p "$(dirname "$rdkafka_prefix")"
  (
    # Two checkouts installing at once build it once.
    exec 8> "$(dirname "$rdkafka_prefix")/.librdkafka.lock"
    flock 8
    if [ ! -f "$rdkafka_prefix/.complete" ]; then
      echo "install-deps: building librdkafka $rdkafka_version into $rdkafka_prefix" >&2
      build_rdkafka
    fi
  )
fi

# --- Kafka broker jars ----------------------------------------------------------
# One folder per broker line, keyed by the pom's content so a version change refetches.
stamp=$(sha256sum "$root/tools/kafka/pom.xml" | cut -c1-16)
for line in "${kafka_lines[@]}"; do
  jars=$cache/kafka-jars-$line
  [ -f "$jars/.stamp-$stamp" ] && continue
  echo "install-deps: fetching the Kafka $line broker jars into $jars" >&2
  rm -rf "$jars.tmp"
  mkdir -p "$cache"
  (cd "$root/tools/kafka" && mvn -q -B -P "kafka-$line" dependency:copy-dependencies \
    -DoutputDirectory="$jars.tmp" >&2)
  rm -rf "$jars"
  mv "$jars.tmp" "$jars"
  touch "$jars/.stamp-$stamp"
done
# MirrorMaker 2 (3.9 line): the stream writer benchmark's yardstick.
mirror=$cache/kafka-jars-mirror-3.9
mirror_stamp=$(sha256sum "$root/tools/kafka/mirror/pom.xml" | cut -c1-16)
if [ ! -f "$mirror/.stamp-$mirror_stamp" ]; then
  echo "install-deps: fetching the MirrorMaker 2 jars into $mirror" >&2
  rm -rf "$mirror.tmp"
  mkdir -p "$cache"
  (cd "$root/tools/kafka/mirror" && mvn -q -B dependency:copy-dependencies \
    -DoutputDirectory="$mirror.tmp" >&2)
  rm -rf "$mirror"
  mv "$mirror.tmp" "$mirror"
  touch "$mirror/.stamp-$mirror_stamp"
fi
