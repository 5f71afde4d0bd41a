#!/usr/bin/env bash
# A Kafka cluster of a test's own, for tests that stop and restart its
# brokers (the shared clusters must keep serving the other tests): one node
# by default, or N nodes that are brokers and controllers at once.
#
#   local_kafka.sh up DIR [N]   start every node that is not running (format
#                               on first use; N nodes, fixed on first use),
#                               wait until the cluster serves with all of
#                               them; prints the bootstrap list (kept in
#                               DIR/bootstrap)
#   local_kafka.sh down DIR [I]   stop node I (all nodes without I) and wait until gone
#   local_kafka.sh crash DIR [I]  end node I (all nodes without I) at once (SIGKILL),
#                                 as a broker that dies
#   local_kafka.sh freeze DIR [I] stop node I (all nodes without I) where it stands
#                                 (SIGSTOP): it keeps its connections and answers nothing
#   local_kafka.sh thaw DIR [I]   let node I (all nodes without I) go on (SIGCONT)
#   local_kafka.sh leader DIR     print the node number of the quorum's leader (the
#                                 active controller), as the cluster describes it
#
# With TARVO_KAFKA_AUTO_CREATE=true on the first "up", the cluster makes the
# topics clients ask about (auto.create.topics.enable, Kafka's default);
# otherwise it does not.
#
# Nodes are numbered from 1. The ports are chosen on the first start and
# kept, so clients that knew the cluster find it again after a restart. Jars
# as scripts/services.sh finds them. With TARVO_OWNER_PID set the nodes are
# stopped when that process ends.
set -Eeuo pipefail
# A step that fails ends the script: it says which, so that a failure whose
# command printed nothing of its own can be told apart.
trap 'rc=$?; echo "local_kafka.sh: line $LINENO: status $rc from: $BASH_COMMAND" >&2' ERR
cmd=${1:?up|down|crash|freeze|thaw|leader}
dir=${2:?folder}
arg=${3:-}
kafka_line=${TARVO_KAFKA_LINE:-4.1}
jars=${TARVO_KAFKA_JARS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/kafka-jars-$kafka_line}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Ports from 18200-19999, noted as taken in the list the test services
# keep (scripts/free_port.py) under this cluster's folder: a port is free
# only between its check and the broker's bind, and several tests start
# clusters at once, so a port checked free here must not be given to
# another cluster, nor to a test's own server (20000 up) or an outgoing
# connection (the ephemeral range), before the broker binds it, nor while
# its node is down between a test's restarts.
free_port() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../scripts/free_port.py" \
    "${XDG_CACHE_HOME:-$HOME/.cache}/tarvo/service-ports" "$dir" 18200 20000
}

# Whether the cluster makes a topic that a client asks about (Kafka's own
# default): fixed by the first "up", "true" when TARVO_KAFKA_AUTO_CREATE=true
# was set for it; off otherwise, so that no test makes a topic by reading it.
if [ ! -f "$dir/auto_create" ]; then
  if [ "$cmd" = up ] && [ "${TARVO_KAFKA_AUTO_CREATE:-}" = true ]; then echo true; else echo false; fi \
    > "$dir/auto_create"
fi
auto_create=$(cat "$dir/auto_create")

# The node count: fixed by the first "up" (one node unless it named more).
if [ ! -f "$dir/nodes" ]; then
  if [ "$cmd" = up ] && [ -n "$arg" ]; then echo "$arg" > "$dir/nodes"; else echo 1 > "$dir/nodes"; fi
fi
nodes=$(cat "$dir/nodes")
# A single node keeps the names it always had; node i of several has "-i".
sfx() { if [ "$nodes" -eq 1 ]; then echo ""; else echo "-$1"; fi; }
pidf() { echo "$dir/kafka$(sfx "$1").pid"; }
alive() { local f; f=$(pidf "$1"); [ -f "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null; }
# "plain ctrl" of node i: line i of DIR/ports.
ports_of() { sed -n "${1}p" "$dir/ports"; }
which_nodes() {
  if [ "$cmd" != up ] && [ -n "$arg" ]; then echo "$arg"; else seq 1 "$nodes"; fi
}

start_node() {
  local i=$1 s plain ctrl voters="" j
  s=$(sfx "$i")
  read -r plain ctrl < <(ports_of "$i")
  for j in $(seq 1 "$nodes"); do
    voters+="${voters:+,}$j@127.0.0.1:$(ports_of "$j" | cut -d' ' -f2)"
  done
  local replicas=$(( nodes < 3 ? nodes : 3 ))
  local min_isr=$(( replicas > 1 ? 2 : 1 ))
  cat > "$dir/server$s.properties" <<PROPS
process.roles=broker,controller
node.id=$i
controller.quorum.voters=$voters
listeners=PLAINTEXT://127.0.0.1:$plain,CONTROLLER://127.0.0.1:$ctrl
advertised.listeners=PLAINTEXT://127.0.0.1:$plain
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
log.dirs=$dir/data$s
num.partitions=1
offsets.topic.replication.factor=$replicas
transaction.state.log.replication.factor=$replicas
transaction.state.log.min.isr=$min_isr
share.coordinator.state.topic.replication.factor=$replicas
share.coordinator.state.topic.min.isr=$min_isr
group.initial.rebalance.delay.ms=0
auto.create.topics.enable=$auto_create
PROPS
  cat > "$dir/log4j2$s.properties" <<PROPS
rootLogger.level=WARN
rootLogger.appenderRef.file.ref=file
appender.file.type=File
appender.file.name=file
appender.file.fileName=$dir/broker$s.log
appender.file.layout.type=PatternLayout
appender.file.layout.pattern=[%d] %p %m (%c)%n
PROPS
  local opts=(-Xms128m -Xmx384m -XX:+UseG1GC -XX:TieredStopAtLevel=1 -Djava.awt.headless=true
    "-Dlog4j2.configurationFile=$dir/log4j2$s.properties")
  if [ ! -f "$dir/data$s/meta.properties" ]; then
    java "${opts[@]}" -cp "$jars/*" kafka.tools.StorageTool format --config "$dir/server$s.properties" \
      --cluster-id="$(cat "$dir/cluster_id")" \
      > "$dir/format$s.log" 2>&1 || { cat "$dir/format$s.log" >&2; exit 1; }
  fi
  nohup java "${opts[@]}" -cp "$jars/*" kafka.Kafka "$dir/server$s.properties" \
    > "$dir/stdout$s.log" 2>&1 < /dev/null &
  echo $! > "$(pidf "$i")"
  # A test that dies without "down" must not leave its broker behind.
  if [ -n "${TARVO_OWNER_PID:-}" ]; then
    local broker=$!
    # A frozen node takes its SIGTERM only once it goes on.
    (while kill -0 "$TARVO_OWNER_PID" 2>/dev/null && kill -0 "$broker" 2>/dev/null; do sleep 1; done
     kill "$broker" 2>/dev/null || true
     kill -CONT "$broker" 2>/dev/null || true) > /dev/null 2>&1 < /dev/null &
  fi
}

case "$cmd" in
  up)
    if [ ! -f "$dir/ports" ]; then
      for _ in $(seq 1 "$nodes"); do echo "$(free_port) $(free_port)"; done > "$dir/ports"
    fi
    if [ ! -f "$dir/cluster_id" ]; then
      openssl rand 16 | base64 | tr '+/' '-_' | tr -d '=\n' > "$dir/cluster_id"
    fi
    bootstrap=""
    for i in $(seq 1 "$nodes"); do
      bootstrap+="${bootstrap:+,}127.0.0.1:$(ports_of "$i" | cut -d' ' -f1)"
    done
    echo "$bootstrap" > "$dir/bootstrap"
    for i in $(seq 1 "$nodes"); do alive "$i" || start_node "$i"; done
    first=${bootstrap%%,*}
    # Served once every node answers with metadata that lists every node (a
    # node left alone by the others still lists them all, so each is asked).
    serves() {
      local i n
      for i in $(seq 1 "$nodes"); do
        n=$(kcat -b "127.0.0.1:$(ports_of "$i" | cut -d' ' -f1)" -L -m 2 2>/dev/null |
          sed -n 's/^ *\([0-9]*\) brokers:.*/\1/p')
        [ "$n" = "$nodes" ] || return 1
      done
    }
    for _ in $(seq 600); do
      if serves; then
        cat "$dir/bootstrap"
        exit 0
      fi
      for i in $(seq 1 "$nodes"); do
        alive "$i" || {
          # "-n 20": tail refuses the short "-20" with more than one file.
          echo "node $i ended before the cluster served:" >&2
          tail -n 20 "$dir/stdout$(sfx "$i").log" "$dir/broker$(sfx "$i").log" >&2 2>/dev/null || true
          exit 1
        }
      done
      sleep 0.2
    done
    echo "local cluster at $first did not answer with $nodes broker(s) in 120 s" >&2
    exit 1
    ;;
  down)
    for i in $(which_nodes); do
      alive "$i" || continue
      pid=$(cat "$(pidf "$i")")
      kill "$pid"
      kill -CONT "$pid" 2>/dev/null || true  # a frozen node takes SIGTERM once it goes on
      for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
        # Gone before its ports and its data folder's lock are asked for
        # again: a start right after a node that had to be killed found them
        # taken on a busy machine, and the new node ended at once.
        for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      fi
      rm -f "$(pidf "$i")"
    done
    ;;
  crash)
    for i in $(which_nodes); do
      alive "$i" || continue
      pid=$(cat "$(pidf "$i")")
      kill -9 "$pid"
      for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$(pidf "$i")"
    done
    ;;
  leader)
    # Asked of every node, so that one node stopped a moment ago does not
    # hold the answer.
    bootstrap=$(cat "$dir/bootstrap")
    java -Xmx128m -XX:TieredStopAtLevel=1 -cp "$jars/*" \
      "$(dirname "${BASH_SOURCE[0]}")/QuorumLeader.java" "$bootstrap" 2> "$dir/leader.log" ||
      { cat "$dir/leader.log" >&2; exit 1; }
    ;;
  freeze|thaw)
    sig=STOP
    [ "$cmd" = thaw ] && sig=CONT
    for i in $(which_nodes); do
      alive "$i" || continue
      kill "-$sig" "$(cat "$(pidf "$i")")"
    done
    ;;
  *)
    echo "usage: $0 up|down|crash|freeze|thaw|leader DIR [N|I]" >&2
    exit 2
    ;;
esac
