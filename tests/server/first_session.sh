#!/usr/bin/env bash
# Runs the call run.sh suggests and the README's first session, as written,
# against the started binary and the test services' Kafka: a fresh home with a
# tarvo.env for cluster S, the tokens made by "tarvo maketokens", the lines
# with only the address changed, and checks of what the calls answered. The
# session runs twice on the same Kafka, each time from a folder of its own
# standing for the repository: once with TARVO_HOME naming the service's home
# elsewhere, as after "TARVO_HOME=... scripts/run.sh", and once without it,
# the home then being the folder's run/. The second run must name topics of its
# own and again average the three values it wrote, as a reader's second run of
# the session on the kept local Kafka does.
#
#   first_session.sh TARVO_BINARY README.md
set -euo pipefail

bin=$(realpath "$1")
readme=$2
[ -n "${TARVO_TEST_KAFKA_PLAIN:-}" ] || {
  echo "TARVO_TEST_KAFKA_PLAIN is not set: start the test services and load their environment" >&2
  exit 1
}

work=$(mktemp -d /tmp/tarvo-first-session.XXXXXX)
pid=""
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# The service's home lies outside both folders the session runs from.
home="$work/moved/home"
mkdir -p "$home" "$work/with-home" "$work/default"
ln -s "$home" "$work/default/run"
printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\n' "$TARVO_TEST_KAFKA_PLAIN" >"$home/tarvo.env"
# The first free port of a range that starts somewhere random.
first=$((20000 + RANDOM % 20000))
(cd "$home" && TARVO_IP=127.0.0.1 TARVO_PORT="$first:60000" exec "$bin" maketokens) \
  >"$work/service.log" 2>&1 &
pid=$!

url=""
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -s "$home/tarvo.txt" ]; then
    served=$(tr -d '\n' <"$home/tarvo.txt")
    candidate="http://${served%,*}:${served#*,}"
    if curl -s -o /dev/null "$candidate/areyoubusy"; then
      url=$candidate
      break
    fi
  fi
  sleep 0.2
done
if [ -z "$url" ]; then
  echo "the service did not start:" >&2
  tail -20 "$work/service.log" >&2
  exit 1
fi
for tok in admin.tok user.tok; do
  [ -s "$home/$tok" ] || { echo "maketokens made no $tok" >&2; exit 1; }
done

# The first sh block after the "A first session" heading.
awk '/^## A first session/ {in_section = 1; next}
     /^## / {in_section = 0}
     in_section && /^```sh$/ {in_block = 1; next}
     in_block && /^```$/ {exit}
     in_block {print}' "$readme" >"$work/session.sh"
grep -q 'http://127.0.0.1:8080' "$work/session.sh" || {
  echo "README.md: no first-session block calling http://127.0.0.1:8080" >&2
  exit 1
}

# The call run.sh suggests once the service answers, as the README shows it
# (for the home it shows, run/).
try=$(sed -n 's/^Try: //p' "$readme" | head -1)
[ -n "$try" ] || { echo "README.md shows no \"Try:\" line" >&2; exit 1; }
try=${try//http:\/\/127.0.0.1:8080/$url}
stats=$(cd "$work/default" && env -u TARVO_HOME bash -c "$try")
grep -q '^{"ServerDetails":{' <<<"$stats" || {
  echo "the suggested call answered: $stats" >&2
  exit 1
}

# Runs the session from folder $1 (named $2 in the files kept for it, with
# TARVO_HOME=$3 when given) and checks what its calls answered.
failed=0
inputs=()
run_session() {
  local from=$1 name=$2 moved=${3:-}
  local script="$work/session_$name.sh" out="$work/out_$name.txt"
  sed -E "s|http://127\.0\.0\.1:8080|$url|g" "$work/session.sh" >"$script"
  local status=0
  if [ -n "$moved" ]; then
    (cd "$from" && TARVO_HOME=$moved bash -euo pipefail "$script") >"$out" 2>&1 || status=$?
  else
    (cd "$from" && env -u TARVO_HOME bash -euo pipefail "$script") >"$out" 2>&1 || status=$?
  fi
  local text bad=0
  text=$(cat "$out")
  expect() {
    if ! grep -qF -- "$1" <<<"$text"; then
      echo "the session's output lacks: $1" >&2
      bad=1
    fi
  }
  [ "$status" -eq 0 ] || { echo "the session ended with status $status" >&2; bad=1; }
  # The topics the session named, as its reads show them.
  local in out_topic
  in=$(grep -m1 -oE '"StreamTopic":"readings_[^"]+"' <<<"$text" | cut -d'"' -f4 || true)
  out_topic=$(grep -m1 -oE '"StreamTopic":"averages_[^"]+"' <<<"$text" | cut -d'"' -f4 || true)
  if [ -z "$in" ] || [ "$out_topic" != "averages_${in#readings_}" ]; then
    echo "the session read topics \"$in\" and \"$out_topic\", not readings_<run> and averages_<run>" >&2
    bad=1
  fi
  for seen in "${inputs[@]}"; do
    if [ "$seen" = "$in" ]; then
      echo "the session named topic $in again: a second run must name topics of its own" >&2
      bad=1
    fi
  done
  inputs+=("$in")
  # The producer id the session took is the one of the topic it writes to: a
  # second creation answers the stored id.
  local producer stored
  producer=$(grep -m1 -oE '^ProducerId-ZEK-[^ ]+' <<<"$text" || true)
  stored=$(curl -s "$url/createtopics" --data-urlencode "tarvotoken=$(cat "$home/admin.tok")" \
    -d "topic=$in" -d location=lab -d companyname=acme -d contactname=Ann \
    -d contactemail=ann@example.com -d description=trial)
  if [ -z "$producer" ] || ! grep -qF "\"Topic\":\"$in\",\"ProducerId\":\"$producer\"" <<<"$stored"; then
    echo "the session took producer id \"$producer\"; the topic's is in $stored" >&2
    bad=1
  fi
  for v in 20.5 21 22.5; do expect "\"hyperprediction\":\"$v\""; done
  expect '"Numberofmessages":3'
  expect '"Preprocesstype":"Avg"'
  expect '"hyperprediction":"21.333"'
  expect '"TotalPartitions":1}'
  if [ "$bad" -ne 0 ]; then
    echo "--- session from $from${moved:+ with TARVO_HOME=$moved}" >&2
    cat "$script" >&2
    echo "--- output" >&2
    cat "$out" >&2
    failed=1
  fi
}

run_session "$work/with-home" with_home "$home"
run_session "$work/default" default
[ "$failed" -eq 0 ] || exit 1
echo "first session: every call answered as the README shows, with TARVO_HOME and without"
