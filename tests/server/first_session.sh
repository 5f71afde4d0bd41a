#!/usr/bin/env bash
# Runs the call run.sh suggests and the README's first session, as written,
# against the started binary and the test services' Kafka: a fresh home with a
# tarvo.env for cluster S, the tokens made by "tarvo maketokens", the lines
# with only the address and the topic names changed (each run uses topics of
# its own), and checks of what the calls answered.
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

mkdir "$work/run"
printf 'KAFKA_CONNECT_BOOTSTRAP_SERVERS=%s\nONPREM=1\n' "$TARVO_TEST_KAFKA_PLAIN" >"$work/run/tarvo.env"
# The first free port of a range that starts somewhere random.
first=$((20000 + RANDOM % 20000))
(cd "$work/run" && TARVO_IP=127.0.0.1 TARVO_PORT="$first:60000" exec "$bin" maketokens) \
  >"$work/service.log" 2>&1 &
pid=$!

url=""
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  if [ -s "$work/run/tarvo.txt" ]; then
    served=$(tr -d '\n' <"$work/run/tarvo.txt")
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
  [ -s "$work/run/$tok" ] || { echo "maketokens made no $tok" >&2; exit 1; }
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
suffix="fs$$_$RANDOM"
sed -i -E "s|http://127\.0\.0\.1:8080|$url|g; s/\b(readings|averages)\b/\1_$suffix/g" "$work/session.sh"

# The call run.sh suggests once the service answers, as the README shows it.
try=$(sed -n 's/^Try: //p' "$readme" | head -1)
[ -n "$try" ] || { echo "README.md shows no \"Try:\" line" >&2; exit 1; }
try=${try//http:\/\/127.0.0.1:8080/$url}
stats=$(cd "$work" && bash -c "$try")
grep -q '^{"ServerDetails":{' <<<"$stats" || {
  echo "the suggested call answered: $stats" >&2
  exit 1
}

status=0
(cd "$work" && bash -euo pipefail session.sh) >"$work/out.txt" 2>&1 || status=$?
out=$(cat "$work/out.txt")
failed=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "the session's output lacks: $1" >&2
    failed=1
  fi
}
[ "$status" -eq 0 ] || { echo "the session ended with status $status" >&2; failed=1; }
# The producer id the session took is the one of the topic it writes to: a
# second creation answers the stored id.
producer=$(grep -m1 -oE '^ProducerId-ZEK-[^ ]+' <<<"$out" || true)
stored=$(curl -s "$url/createtopics" --data-urlencode "tarvotoken=$(cat "$work/run/admin.tok")" \
  -d "topic=readings_$suffix" -d location=lab -d companyname=acme -d contactname=Ann \
  -d contactemail=ann@example.com -d description=trial)
if [ -z "$producer" ] || ! grep -qF "\"Topic\":\"readings_$suffix\",\"ProducerId\":\"$producer\"" <<<"$stored"; then
  echo "the session took producer id \"$producer\"; the topic's is in $stored" >&2
  failed=1
fi
expect "\"StreamTopic\":\"readings_$suffix\""
for v in 20.5 21 22.5; do expect "\"hyperprediction\":\"$v\""; done
expect "\"StreamTopic\":\"averages_$suffix\""
expect '"Numberofmessages":3'
expect '"Preprocesstype":"Avg"'
expect '"hyperprediction":"21.333"'
expect '"TotalPartitions":1}'
if [ "$failed" -ne 0 ]; then
  echo "--- session" >&2
  cat "$work/session.sh" >&2
  echo "--- output" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
echo "first session: every call answered as the README shows"
