#!/usr/bin/env bash
# A single-node Kafka broker of a test's own, for tests that stop and restart
# the broker (the shared cluster S must keep serving the other tests).
#
#   local_kafka.sh up DIR     start (format on first use), wait until it serves;
#                             prints the bootstrap address (kept in DIR/bootstrap)
#   local_kafka.sh down DIR   stop it and wait until it is gone
#   local_kafka.sh crash DIR  end it at once (SIGKILL), as a broker that dies
#
# The ports are chosen on the first start and kept, so clients that knew the
# broker find it again after a restart. Jars as scripts/services.sh finds them.
# With TARVO_OWNER_PID set the broker is stopped when that process ends.
set -euo pipefail
cmd=${1:?up|down|crash}
dir=${2:?folder}
kafka_line=${TARVO_KAFKA_LINE:-4.1}
jars=${TARVO_KAFKA_JARS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/kafka-jars-$kafka_line}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pidf=$dir/kafka.pid

# A port below the kernel's range of ephemeral ports (20000 up, where tests
# take ports for their own servers): a port of that range could be taken by
# any outgoing connection before the broker binds it, or while it is down
# between a test's restarts.
free_port() {
  /usr/bin/python3 - <<'EOF'
import random, socket, sys
low = 32768
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    pass
rng = random.SystemRandom()
for _ in range(1000):
    port = rng.randrange(20000, low) if low > 21000 else 0
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        print(s.getsockname()[1])
        sys.exit(0)
    except OSError:
        pass
    finally:
        s.close()
sys.exit("no free port")
EOF
}
alive() { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; }

case "$cmd" in
  up)
    if [ ! -f "$dir/ports" ]; then echo "$(free_port) $(free_port)" > "$dir/ports"; fi
    read -r plain ctrl < "$dir/ports"
    echo "127.0.0.1:$plain" > "$dir/bootstrap"
    if ! alive; then
      cat > "$dir/server.properties" <<EOF
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$ctrl
listeners=PLAINTEXT://127.0.0.1:$plain,CONTROLLER://127.0.0.1:$ctrl
advertised.listeners=PLAINTEXT://127.0.0.1:$plain
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$dir/data
num.partitions=1
offsets.topic.replication.factor=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
group.initial.rebalance.delay.ms=0
auto.create.topics.enable=false
EOF
      cat > "$dir/log4j2.properties" <<EOF
rootLogger.level=WARN
rootLogger.appenderRef.file.ref=file
appender.file.type=File
appender.file.name=file
appender.file.fileName=$dir/broker.log
appender.file.layout.type=PatternLayout
appender.file.layout.pattern=[%d] %p %m (%c)%n
EOF
      opts=(-Xms128m -Xmx384m -XX:+UseG1GC -XX:TieredStopAtLevel=1 -Djava.awt.headless=true
        "-Dlog4j2.configurationFile=$dir/log4j2.properties")
      if [ ! -f "$dir/data/meta.properties" ]; then
        java "${opts[@]}" -cp "$jars/*" kafka.tools.StorageTool format --config "$dir/server.properties" \
          --cluster-id="$(openssl rand 16 | base64 | tr '+/' '-_' | tr -d '=\n')" \
          > "$dir/format.log" 2>&1 || { cat "$dir/format.log" >&2; exit 1; }
      fi
      nohup java "${opts[@]}" -cp "$jars/*" kafka.Kafka "$dir/server.properties" \
        > "$dir/stdout.log" 2>&1 < /dev/null &
      echo $! > "$pidf"
      # A test that dies without "down" must not leave its broker behind.
      if [ -n "${TARVO_OWNER_PID:-}" ]; then
        broker=$!
        (while kill -0 "$TARVO_OWNER_PID" 2>/dev/null && kill -0 "$broker" 2>/dev/null; do sleep 1; done
         kill "$broker" 2>/dev/null || true) > /dev/null 2>&1 < /dev/null &
      fi
    fi
    for _ in $(seq 600); do
      if kcat -b "127.0.0.1:$plain" -L -m 2 > /dev/null 2>&1; then
        cat "$dir/bootstrap"
        exit 0
      fi
      alive || { tail -20 "$dir/stdout.log" "$dir/broker.log" >&2 2>/dev/null; exit 1; }
      sleep 0.2
    done
    echo "local broker did not answer in 120 s" >&2
    exit 1
    ;;
  down)
    alive || exit 0
    pid=$(cat "$pidf")
    kill "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
    rm -f "$pidf"
    ;;
  crash)
    alive || exit 0
    pid=$(cat "$pidf")
    kill -9 "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$pidf"
    ;;
  *)
    echo "usage: $0 up|down|crash DIR" >&2
    exit 2
    ;;
esac
