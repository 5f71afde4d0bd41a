#!/usr/bin/env bash
# Test services on loopback: Kafka cluster S (one KRaft broker/controller on
# the Kafka 4.1 line with PLAINTEXT, SASL_PLAINTEXT and SSL listeners, and a
# second SASL_PLAINTEXT listener that offers SCRAM-SHA-512 only), MariaDB and an
# SMTP receiver; on request Kafka cluster T (three KRaft broker/controllers on
# the Kafka 3.9 line, PLAINTEXT and SASL_SSL with SCRAM-SHA-512), the target of
# cross-cluster copies and of replication factor 3.
#
#   scripts/services.sh up     start what is not running, wait until ready
#   scripts/services.sh up t   the same, cluster T included (the test command does this)
#   scripts/services.sh down   stop everything, leave no process behind
#   scripts/services.sh env    print the export lines for ports and credentials
#
# T is left out of a plain "up" so that a developer's own services start fast
# and stay small; tests that need T fail with the reason when it is not up.
#
# State lives outside the repository (TARVO_SERVICES_DIR, default
# /tmp/tarvo-services) so several checkouts on one machine share one set of
# services. Ports are chosen free on the first start and kept in the state folder.
# TARVO_KAFKA_LINE (default 4.1) picks the broker line whose jars install-deps
# keeps (4.1 or 3.9), e.g. to compare both lines side by side in two state folders.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
state=${TARVO_SERVICES_DIR:-/tmp/tarvo-services}
kafka_line=${TARVO_KAFKA_LINE:-4.1}
jars=${TARVO_KAFKA_JARS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/kafka-jars-$kafka_line}
pybin=/usr/bin/python3

mkdir -p "$state"
envfile=$state/services.env
lockfile=$state/.lock
# The servers' scratch files (MariaDB's temporary tables, above all those of
# its install, the JVMs' temporary files) go into a folder of this state's
# own: sets started at once on one machine shared the system's /tmp, where
# one install removed the other's temporary tables ("Could not remove
# temporary table", "mariadb-install-db failed").
scratch=$state/tmp

log() { printf 'services: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# Ports come from 11000-17999: below the kernel's range of ephemeral ports,
# whose ports any outgoing connection on a busy machine may take between the
# check and the broker's bind (a restart on old state then failed with
# "Address already in use"), below the 18200-19999 of the test clusters
# (tests/support/local_kafka.sh) and the 20000 up that tests take for their
# own servers. Every port given is remembered in the state folder (with those
# already in services.env) and never given again; every set on the machine
# notes its ports in one list (ports_list, see scripts/free_port.py), so a new
# set never takes the port of a set that is down for a restart; a set whose
# folder is gone frees its ports.
ports_list=${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/service-ports
free_port() {
  "$pybin" "$here/free_port.py" "$ports_list" "$state" 11000 18000 "$state/.ports-given" "$envfile"
}

random_text() { openssl rand -hex 12; }

# Ports and credentials are fixed on the first start and reused afterwards.
ensure_envfile() {
  if [ ! -s "$envfile" ]; then new_envfile; fi
  # State folders made before a service grew a port get it added.
  grep -q '^TARVO_TEST_KAFKA_SCRAM512_ONLY=' "$envfile" \
    || echo "TARVO_TEST_KAFKA_SCRAM512_ONLY=127.0.0.1:$(free_port)" >> "$envfile"
  grep -q '^TARVO_TEST_KAFKA_T_PLAIN=' "$envfile" || t_envlines >> "$envfile"
}

# Cluster T: three nodes, each with a PLAINTEXT, a SASL_SSL and a controller port.
t_envlines() {
  local plain=() saslssl=() ctrl=() i
  for i in 1 2 3; do
    plain+=("127.0.0.1:$(free_port)"); saslssl+=("127.0.0.1:$(free_port)"); ctrl+=("127.0.0.1:$(free_port)")
  done
  local IFS=,
  echo "TARVO_TEST_KAFKA_T_PLAIN=${plain[*]}"
  echo "TARVO_TEST_KAFKA_T_SASL_SSL=${saslssl[*]}"
  echo "TARVO_TEST_KAFKA_T_CONTROLLERS=${ctrl[*]}"
  echo "TARVO_TEST_KAFKA_T_SCRAM512_USER=tscram512user"
  echo "TARVO_TEST_KAFKA_T_SCRAM512_PASSWORD=$(random_text)"
}

new_envfile() {
  local tmp=$envfile.tmp
  {
    echo "TARVO_TEST_KAFKA_PLAIN=127.0.0.1:$(free_port)"
    echo "TARVO_TEST_KAFKA_SASL=127.0.0.1:$(free_port)"
    echo "TARVO_TEST_KAFKA_SSL=127.0.0.1:$(free_port)"
    echo "TARVO_TEST_KAFKA_CONTROLLER=127.0.0.1:$(free_port)"
    echo "TARVO_TEST_KAFKA_SCRAM512_ONLY=127.0.0.1:$(free_port)"
    echo "TARVO_TEST_KAFKA_PLAIN_USER=plainuser"
    echo "TARVO_TEST_KAFKA_PLAIN_PASSWORD=$(random_text)"
    echo "TARVO_TEST_KAFKA_SCRAM256_USER=scram256user"
    echo "TARVO_TEST_KAFKA_SCRAM256_PASSWORD=$(random_text)"
    echo "TARVO_TEST_KAFKA_SCRAM512_USER=scram512user"
    echo "TARVO_TEST_KAFKA_SCRAM512_PASSWORD=$(random_text)"
    echo "TARVO_TEST_TLS_CA=$state/tls/ca.pem"
    echo "TARVO_TEST_TLS_CLIENT_CERT=$state/tls/client.pem"
    echo "TARVO_TEST_TLS_CLIENT_KEY=$state/tls/client.key"
    echo "TARVO_TEST_TLS_SERVER_CERT=$state/tls/server.pem"
    echo "TARVO_TEST_TLS_SERVER_KEY=$state/tls/server.key"
    echo "TARVO_TEST_MYSQL_HOST=127.0.0.1"
    echo "TARVO_TEST_MYSQL_PORT=$(free_port)"
    echo "TARVO_TEST_MYSQL_USER=tarvotest"
    echo "TARVO_TEST_MYSQL_PASSWORD=$(random_text)"
    echo "TARVO_TEST_SMTP_HOST=127.0.0.1"
    echo "TARVO_TEST_SMTP_PORT=$(free_port)"
    echo "TARVO_TEST_SMTP_USER=mailuser"
    echo "TARVO_TEST_SMTP_PASSWORD=$(random_text)"
    echo "TARVO_TEST_SMTP_MAILDIR=$state/smtp/mail"
    t_envlines
  } > "$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$envfile"
}

load_env() { set -a; . "$envfile"; set +a; }

port_of() { echo "${1##*:}"; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_port() {  # port seconds name
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    port_open "$1" && return 0
    sleep 0.2
  done
  return 1
}

# A pid file names a live process of ours only while that process runs the
# command line we gave it (the pid of a process gone may be reused by another):
# every service is started with a path inside the folder of its pid file.
pid_alive() {
  [ -f "$1" ] || return 1
  local pid
  pid=$(cat "$1")
  kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF "$(dirname "$1")/"
}

# The ports of a service about to start must be free: a port taken by another
# program (another checkout's services, a test's own server) would make the
# service fail to bind while the readiness checks found that program
# answering in its place. Refuses with the ports and the reason.
ports_free() {  # name port...
  local name=$1 taken
  shift
  taken=$("$pybin" - "$@" <<'EOF'
import socket, sys
for port in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(port)))
    except OSError:
        print(port)
    finally:
        s.close()
EOF
  )
  [ -z "$taken" ] || die "cannot start $name: port(s) $(echo $taken) taken by another program" \
    "(stop it, or use another TARVO_SERVICES_DIR)"
}

# --- TLS material ----------------------------------------------------------
ensure_tls() {
  local d=$state/tls
  [ -s "$d/client.key" ] && return 0
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=TARVO test CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    for who in server client; do
      openssl req -newkey rsa:2048 -nodes -subj "/CN=$who" -keyout "$who.key.raw" -out "$who.csr" 2>/dev/null
      printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$who.ext"
      openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
        -extfile "$who.ext" -out "$who.pem" 2>/dev/null
      # PKCS#8, unencrypted: what Kafka's PEM key store and libcurl both read.
      openssl pkcs8 -topk8 -nocrypt -in "$who.key.raw" -out "$who.key"
      rm -f "$who.key.raw" "$who.csr" "$who.ext"
    done
    cat server.key server.pem > server-keystore.pem
    chmod 600 ./*.key server-keystore.pem
  )
}

# --- Kafka -----------------------------------------------------------------
# The broker's settings; the ports come from kafka_up's plain, sasl, ssl, scram and ctrl.
kafka_properties() {
  local d=$state/kafka
  cat <<EOF
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$ctrl
listeners=PLAINTEXT://127.0.0.1:$plain,SASL_PLAINTEXT://127.0.0.1:$sasl,SSL://127.0.0.1:$ssl,SCRAM512ONLY://127.0.0.1:$scram,CONTROLLER://127.0.0.1:$ctrl
advertised.listeners=PLAINTEXT://127.0.0.1:$plain,SASL_PLAINTEXT://127.0.0.1:$sasl,SSL://127.0.0.1:$ssl,SCRAM512ONLY://127.0.0.1:$scram
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_PLAINTEXT:SASL_PLAINTEXT,SSL:SSL,SCRAM512ONLY:SASL_PLAINTEXT,CONTROLLER:PLAINTEXT
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$d/data
num.partitions=1
offsets.topic.replication.factor=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
group.initial.rebalance.delay.ms=0
auto.create.topics.enable=false
delete.topic.enable=true
message.max.bytes=10485760
sasl.enabled.mechanisms=PLAIN,SCRAM-SHA-256,SCRAM-SHA-512
listener.name.sasl_plaintext.plain.sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required user_$TARVO_TEST_KAFKA_PLAIN_USER="$TARVO_TEST_KAFKA_PLAIN_PASSWORD";
listener.name.sasl_plaintext.scram-sha-256.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.sasl_plaintext.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.scram512only.sasl.enabled.mechanisms=SCRAM-SHA-512
listener.name.scram512only.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
ssl.keystore.type=PEM
ssl.keystore.location=$state/tls/server-keystore.pem
ssl.truststore.type=PEM
ssl.truststore.location=$state/tls/ca.pem
ssl.client.auth=required
ssl.endpoint.identification.algorithm=
EOF
}

kafka_up() {
  local d=$state/kafka pidf=$state/kafka/kafka.pid
  mkdir -p "$d"
  local plain sasl ssl ctrl scram
  plain=$(port_of "$TARVO_TEST_KAFKA_PLAIN"); sasl=$(port_of "$TARVO_TEST_KAFKA_SASL")
  ssl=$(port_of "$TARVO_TEST_KAFKA_SSL"); ctrl=$(port_of "$TARVO_TEST_KAFKA_CONTROLLER")
  scram=$(port_of "$TARVO_TEST_KAFKA_SCRAM512_ONLY")
  # The file holds a test password: readable by its owner only.
  (umask 077; kafka_properties > "$d/server.properties.next")
  if pid_alive "$pidf"; then
    if cmp -s "$d/server.properties.next" "$d/server.properties"; then
      rm -f "$d/server.properties.next"
      return 0
    fi
    # A broker started by an older version of this script lacks what tests now use.
    log "Kafka settings changed; restarting the broker"
    stop_pidfile "$pidf" "Kafka"
  fi
  ports_free "Kafka" "$plain" "$sasl" "$ssl" "$scram" "$ctrl"
  mv "$d/server.properties.next" "$d/server.properties"
  local broker_jar version
  broker_jar=$(ls "$jars"/kafka_2.13-*.jar 2>/dev/null | head -1)
  [ -n "$broker_jar" ] || die "Kafka jars missing in $jars: run scripts/install-deps.sh"
  version=${broker_jar##*/kafka_2.13-}; version=${version%.jar}
  # A data folder is formatted by one broker line; another line would misread it.
  if [ -f "$d/version" ] && [ "$(cat "$d/version")" != "$version" ]; then
    die "$d holds data of Kafka $(cat "$d/version"), not $version: use another TARVO_SERVICES_DIR"
  fi
  # Kafka 4 logs through log4j2, the 3.x line through log4j 1 (reload4j).
  local java_opts=(-Xms256m -Xmx768m -XX:+UseG1GC -Djava.awt.headless=true
    "-Djava.io.tmpdir=$scratch")
  if [ "${version%%.*}" -ge 4 ]; then
    cat > "$d/log4j2.properties" <<EOF
rootLogger.level=WARN
rootLogger.appenderRef.file.ref=file
appender.file.type=File
appender.file.name=file
appender.file.fileName=$d/broker.log
appender.file.layout.type=PatternLayout
appender.file.layout.pattern=[%d] %p %m (%c)%n
EOF
    java_opts+=("-Dlog4j2.configurationFile=$d/log4j2.properties")
  else
    cat > "$d/log4j.properties" <<EOF
log4j.rootLogger=WARN, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$d/broker.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=[%d] %p %m (%c)%n
EOF
    java_opts+=("-Dlog4j.configuration=file:$d/log4j.properties")
  fi
  local cp=$jars/*
  if [ ! -f "$d/data/meta.properties" ]; then
    java "${java_opts[@]}" -cp "$cp" kafka.tools.StorageTool format \
      --config "$d/server.properties" --cluster-id="$(kafka_cluster_id)" \
      --add-scram "SCRAM-SHA-256=[name=$TARVO_TEST_KAFKA_SCRAM256_USER,password=$TARVO_TEST_KAFKA_SCRAM256_PASSWORD]" \
      --add-scram "SCRAM-SHA-512=[name=$TARVO_TEST_KAFKA_SCRAM512_USER,password=$TARVO_TEST_KAFKA_SCRAM512_PASSWORD]" \
      > "$d/format.log" 2>&1 || { cat "$d/format.log" >&2; die "Kafka storage format failed"; }
    echo "$version" > "$d/version"
  fi
  nohup java "${java_opts[@]}" -cp "$cp" kafka.Kafka "$d/server.properties" \
    > "$d/stdout.log" 2>&1 < /dev/null 9>&- &
  echo $! > "$pidf"
}

# The controller quorum wants a base64 UUID; derived from random bytes.
kafka_cluster_id() { openssl rand 16 | base64 | tr '+/' '-_' | tr -d '=\n'; }

kafka_wait() {
  local d=$state/kafka
  for p in "$TARVO_TEST_KAFKA_PLAIN" "$TARVO_TEST_KAFKA_SASL" "$TARVO_TEST_KAFKA_SSL" \
    "$TARVO_TEST_KAFKA_SCRAM512_ONLY"; do
    wait_port "$(port_of "$p")" 90 || { tail -40 "$d/stdout.log" "$d/broker.log" >&2 2>/dev/null; die "Kafka did not open $p"; }
  done
  pid_alive "$d/kafka.pid" || { tail -40 "$d/stdout.log" "$d/broker.log" >&2 2>/dev/null; die "Kafka is not running"; }
  # Listening is not serving: ask for metadata until the broker answers.
  local i
  for ((i = 0; i < 120; i++)); do
    if kcat -b "$TARVO_TEST_KAFKA_PLAIN" -L -m 5 >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  tail -40 "$d/broker.log" >&2 2>/dev/null
  die "Kafka does not answer metadata requests on $TARVO_TEST_KAFKA_PLAIN"
}

# --- Kafka cluster T ----------------------------------------------------------
t_jars=${TARVO_KAFKA_T_JARS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/kafka-jars-3.9}

nth() { local IFS=,; local a=($1); echo "${a[$2]}"; }

kafka_t_properties() {  # node number 1..3
  local n=$1 i voters=""
  for i in 1 2 3; do
    voters+="${voters:+,}$i@$(nth "$TARVO_TEST_KAFKA_T_CONTROLLERS" $((i - 1)))"
  done
  local plain saslssl ctrl
  plain=$(nth "$TARVO_TEST_KAFKA_T_PLAIN" $((n - 1)))
  saslssl=$(nth "$TARVO_TEST_KAFKA_T_SASL_SSL" $((n - 1)))
  ctrl=$(nth "$TARVO_TEST_KAFKA_T_CONTROLLERS" $((n - 1)))
  cat <<EOF
process.roles=broker,controller
node.id=$n
controller.quorum.voters=$voters
listeners=PLAINTEXT://$plain,SASL_SSL://$saslssl,CONTROLLER://$ctrl
advertised.listeners=PLAINTEXT://$plain,SASL_SSL://$saslssl
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_SSL:SASL_SSL,CONTROLLER:PLAINTEXT
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$state/kafka-t/node$n/data
num.partitions=1
num.network.threads=2
num.io.threads=2
background.threads=2
log.cleaner.enable=false
offsets.topic.replication.factor=3
offsets.topic.num.partitions=5
transaction.state.log.replication.factor=3
transaction.state.log.min.isr=2
transaction.state.log.num.partitions=5
group.initial.rebalance.delay.ms=0
auto.create.topics.enable=false
delete.topic.enable=true
sasl.enabled.mechanisms=SCRAM-SHA-512
listener.name.sasl_ssl.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
ssl.keystore.type=PEM
ssl.keystore.location=$state/tls/server-keystore.pem
ssl.truststore.type=PEM
ssl.truststore.location=$state/tls/ca.pem
ssl.client.auth=none
ssl.endpoint.identification.algorithm=
EOF
}

kafka_t_up() {
  local broker_jar
  broker_jar=$(ls "$t_jars"/kafka_2.13-3.9*.jar 2>/dev/null | head -1)
  [ -n "$broker_jar" ] || die "Kafka 3.9 jars missing in $t_jars: run scripts/install-deps.sh"
  local cluster_id_file=$state/kafka-t/cluster.id n
  mkdir -p "$state/kafka-t"
  [ -s "$cluster_id_file" ] || kafka_cluster_id > "$cluster_id_file"
  # Small heaps, few threads, quick start: three brokers on every developer's
  # machine. The heap grows to 512 MB as the topics do: each node holds a
  # replica of every partition, and the copy tests leave thousands of them on
  # T (256 MB ran out at about 1,600, and a node short of heap answers
  # nothing for seconds at a time).
  local java_opts=(-Xms64m -Xmx512m -XX:+UseSerialGC -XX:TieredStopAtLevel=1
    -Djava.awt.headless=true "-Djava.io.tmpdir=$scratch")
  # Every node that is not running needs its three ports: checked before any
  # node starts, so a refusal leaves no half cluster behind.
  local wanted=()
  for n in 1 2 3; do
    pid_alive "$state/kafka-t/node$n/kafka.pid" && continue
    wanted+=("$(port_of "$(nth "$TARVO_TEST_KAFKA_T_PLAIN" $((n - 1)))")"
      "$(port_of "$(nth "$TARVO_TEST_KAFKA_T_SASL_SSL" $((n - 1)))")"
      "$(port_of "$(nth "$TARVO_TEST_KAFKA_T_CONTROLLERS" $((n - 1)))")")
  done
  [ ${#wanted[@]} -eq 0 ] || ports_free "Kafka cluster T" "${wanted[@]}"
  for n in 1 2 3; do
    local d=$state/kafka-t/node$n
    local pidf=$d/kafka.pid
    mkdir -p "$d"
    (umask 077; kafka_t_properties "$n" > "$d/server.properties.next")
    if pid_alive "$pidf"; then
      if cmp -s "$d/server.properties.next" "$d/server.properties"; then
        rm -f "$d/server.properties.next"
        continue
      fi
      log "Kafka T node $n settings changed; restarting it"
      stop_pidfile "$pidf" "Kafka T node $n"
      ports_free "Kafka T node $n" "$(port_of "$(nth "$TARVO_TEST_KAFKA_T_PLAIN" $((n - 1)))")" \
        "$(port_of "$(nth "$TARVO_TEST_KAFKA_T_SASL_SSL" $((n - 1)))")" \
        "$(port_of "$(nth "$TARVO_TEST_KAFKA_T_CONTROLLERS" $((n - 1)))")"
    fi
    mv "$d/server.properties.next" "$d/server.properties"
    cat > "$d/log4j.properties" <<EOF
log4j.rootLogger=WARN, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$d/broker.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=[%d] %p %m (%c)%n
EOF
    local opts=("${java_opts[@]}" "-Dlog4j.configuration=file:$d/log4j.properties")
    if [ ! -f "$d/data/meta.properties" ]; then
      java "${opts[@]}" -cp "$t_jars/*" kafka.tools.StorageTool format \
        --config "$d/server.properties" --cluster-id="$(cat "$cluster_id_file")" \
        --add-scram "SCRAM-SHA-512=[name=$TARVO_TEST_KAFKA_T_SCRAM512_USER,password=$TARVO_TEST_KAFKA_T_SCRAM512_PASSWORD]" \
        > "$d/format.log" 2>&1 || { cat "$d/format.log" >&2; die "Kafka T storage format failed"; }
    fi
    nohup java "${opts[@]}" -cp "$t_jars/*" kafka.Kafka "$d/server.properties" \
      > "$d/stdout.log" 2>&1 < /dev/null 9>&- &
    echo $! > "$pidf"
  done
}

kafka_t_wait() {
  local i p
  for i in 0 1 2; do
    for p in "$(nth "$TARVO_TEST_KAFKA_T_PLAIN" $i)" "$(nth "$TARVO_TEST_KAFKA_T_SASL_SSL" $i)"; do
      wait_port "$(port_of "$p")" 90 || {
        tail -40 "$state/kafka-t/node$((i + 1))/broker.log" >&2 2>/dev/null
        die "Kafka T did not open $p"
      }
    done
  done
  # Serving: every node's own metadata answer lists all three brokers, and
  # every partition kept from an earlier run has a leader again. Each node is
  # asked on its own: a node that just came back is known to the others a
  # moment before every node's cache names it, and a client may ask any node.
  local meta serving
  for ((i = 0; i < 240; i++)); do
    kafka_t_alive
    serving=1
    for p in $(tr ',' ' ' <<< "$TARVO_TEST_KAFKA_T_PLAIN"); do
      meta=$(kcat -b "$p" -L -m 5 2>/dev/null || true)
      if [ "$(grep -c '^  broker ' <<< "$meta")" != 3 ] || grep -q 'leader -1,' <<< "$meta"; then
        serving=0
        break
      fi
    done
    if [ "$serving" = 1 ]; then
      kafka_t_alive
      return 0
    fi
    sleep 0.5
  done
  die "Kafka T does not list three brokers with a leader for every partition on" \
    "$TARVO_TEST_KAFKA_T_PLAIN"
}

# The nodes started here are the ones answering: a node that ended (a port
# taken after the check, a broken data folder) is named with its log.
kafka_t_alive() {
  local n
  for n in 1 2 3; do
    pid_alive "$state/kafka-t/node$n/kafka.pid" && continue
    tail -20 "$state/kafka-t/node$n/stdout.log" "$state/kafka-t/node$n/broker.log" >&2 2>/dev/null
    die "Kafka T node $n is not running"
  done
}

kafka_t_down() {
  stop_pidfiles "Kafka T" "$state"/kafka-t/node{1,2,3}/kafka.pid
}

# --- MariaDB ---------------------------------------------------------------
mariadb_up() {
  local d=$state/mariadb pidf=$state/mariadb/mariadbd.pid
  mkdir -p "$d"
  if pid_alive "$pidf"; then return 0; fi
  ports_free "MariaDB" "$TARVO_TEST_MYSQL_PORT"
  local user_opt=(--user="$(id -un)")
  # A data folder is trusted only when its install finished: the install
  # goes into a fresh folder that is renamed into place once it succeeded
  # (the marker inside goes with it in the same rename). A failed or cut
  # install (seen when several ran at once) thus leaves no data folder the
  # next start would trust; its leftover is removed here, as is a data folder
  # without the marker (one such failure left before installs were checked).
  if [ ! -e "$d/data/.tarvo-installed" ]; then
    rm -rf "$d/data.installing" "$d/data"
    if ! mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$d/data.installing" \
      --tmpdir="$scratch" --auth-root-authentication-method=socket --skip-test-db > "$d/install.log" 2>&1 \
      || [ ! -d "$d/data.installing/mysql" ]; then
      cat "$d/install.log" >&2
      rm -rf "$d/data.installing"
      die "mariadb-install-db failed"
    fi
    : > "$d/data.installing/.tarvo-installed"
    mv -T "$d/data.installing" "$d/data"
  fi
  nohup mariadbd --no-defaults "${user_opt[@]}" --datadir="$d/data" --tmpdir="$scratch" \
    --bind-address=127.0.0.1 --port="$TARVO_TEST_MYSQL_PORT" --socket="$d/mysql.sock" \
    --pid-file="$d/mariadbd.real.pid" --log-error="$d/error.log" \
    --innodb-buffer-pool-size=64M --skip-name-resolve --max-connections=500 \
    > "$d/stdout.log" 2>&1 < /dev/null 9>&- &
  echo $! > "$pidf"
}

mariadb_wait() {
  local d=$state/mariadb i
  for ((i = 0; i < 300; i++)); do
    if mariadb --no-defaults --socket="$d/mysql.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      mariadb --no-defaults --socket="$d/mysql.sock" -uroot <<EOF
CREATE USER IF NOT EXISTS '$TARVO_TEST_MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$TARVO_TEST_MYSQL_PASSWORD';
CREATE USER IF NOT EXISTS '$TARVO_TEST_MYSQL_USER'@'localhost' IDENTIFIED BY '$TARVO_TEST_MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$TARVO_TEST_MYSQL_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$TARVO_TEST_MYSQL_USER'@'localhost';
FLUSH PRIVILEGES;
EOF
      return 0
    fi
    pid_alive "$d/mariadbd.pid" || { tail -30 "$d/error.log" >&2; die "mariadbd exited"; }
    sleep 0.2
  done
  tail -30 "$d/error.log" >&2
  die "MariaDB did not come up"
}

# --- SMTP receiver ---------------------------------------------------------
smtp_up() {
  local d=$state/smtp pidf=$state/smtp/smtp.pid
  mkdir -p "$d" "$TARVO_TEST_SMTP_MAILDIR"
  if pid_alive "$pidf"; then return 0; fi
  ports_free "the SMTP receiver" "$TARVO_TEST_SMTP_PORT"
  nohup "$pybin" "$root/tests/support/smtp_receiver.py" \
    --host "$TARVO_TEST_SMTP_HOST" --port "$TARVO_TEST_SMTP_PORT" \
    --cert "$TARVO_TEST_TLS_SERVER_CERT" --key "$TARVO_TEST_TLS_SERVER_KEY" \
    --maildir "$TARVO_TEST_SMTP_MAILDIR" \
    > "$d/stdout.log" 2>&1 < /dev/null 9>&- &
  echo $! > "$pidf"
}

smtp_wait() {
  wait_port "$TARVO_TEST_SMTP_PORT" 30 || { cat "$state/smtp/stdout.log" >&2; die "SMTP receiver did not start"; }
}

stop_pidfile() { stop_pidfiles "$2" "$1"; }  # pidfile name

# Stops the processes of the pid files all at once (the nodes of cluster T
# shut down together: one left alone waits for a controller quorum that has
# gone) and waits until each has ended. Only a process of ours is signalled.
stop_pidfiles() {  # name pidfile...
  local name=$1 pidf pid i
  shift
  local pids=()
  for pidf in "$@"; do
    pid_alive "$pidf" || continue
    pid=$(cat "$pidf")
    pids+=("$pid")
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 150; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "$name (pid $pid) did not stop in 30 s; killing it"
      kill -9 "$pid" 2>/dev/null || true
      for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  done
  rm -f "$@"
}

cmd=${1:-}
case "$cmd" in
  up)
    exec 9> "$lockfile"
    flock 9
    mkdir -p "$scratch"
    # Whatever else a server or a tool started here makes reads TMPDIR.
    export TMPDIR=$scratch
    ensure_envfile
    load_env
    ensure_tls
    with_t=""
    [ "${2:-}" = t ] && with_t=1
    kafka_up
    [ -z "$with_t" ] || kafka_t_up
    mariadb_up
    smtp_up
    kafka_wait
    [ -z "$with_t" ] || kafka_t_wait
    mariadb_wait
    smtp_wait
    log "up${with_t:+ with cluster T} (state in $state)"
    ;;
  down)
    exec 9> "$lockfile"
    flock 9
    stop_pidfile "$state/smtp/smtp.pid" "SMTP receiver"
    stop_pidfile "$state/mariadb/mariadbd.pid" "MariaDB"
    stop_pidfile "$state/kafka/kafka.pid" "Kafka"
    kafka_t_down
    log "down"
    ;;
  env)
    [ -s "$envfile" ] || die "no services state in $state: run '$0 up' first"
    sed 's/^/export /' "$envfile"
    ;;
  *)
    echo "usage: $0 up [t]|down|env" >&2
    exit 2
    ;;
esac
