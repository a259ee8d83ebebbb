#!/usr/bin/env bash
# End-to-end relay benchmark. EVENTS realistic flat events (default 1000000)
# on PARTITIONS partitions (default 1) go from aurex-sim through the built
# connector (mapping of samples/, TCP to a loopback receiver, a copy file,
# verbose logging off). Side by side in the same run:
#   floor:   relay_floor sends the connector's own output lines with one send()
#            each to the same kind of receiver and one write() each to a file;
#   rsyslog: rsyslog receives the same events as JSON lines over TCP, parses
#            them, builds a line of the same layout with a template and forwards
#            it over TCP and to a file.
# For each: events per second (wall, first line to last at the receiver) and
# CPU per event of the relaying process; for the connector also its peak memory.
# RSYSLOG=0 leaves rsyslog out, for repeated runs that compare builds.
# RECEIVER puts a real rsyslogd in line_sink's place and runs the connector
# alone against it: rsyslog-tcp (imtcp, the connector's protocol=tcp) or relp
# (imrelp, protocol=relp), both durable per message (direct queues, the file
# flushed at the end of every transaction), writing every line to a file; the
# run ends when all events are in the file, when the connector ends, or after
# TIMEOUT seconds (default 600). relp-sink keeps line_sink, speaking RELP
# (it acknowledges every frame at once), with the connector's protocol=relp:
# the cost of acknowledged delivery itself, without rsyslog's.
# kafka sends the events to a Kafka topic instead (a [Kafka] section in the
# client file, no syslog server): kafka_mock, librdkafka's mock cluster, holds
# the topic with KAFKA_PARTITIONS partitions (default PARTITIONS) on
# KAFKA_BROKERS brokers (default 1; the partitions' leaders spread). The copy
# file holds what the cluster acknowledged, so the run ends when it holds all
# events; kcat then counts the topic's records from its partitions' high
# watermarks (the mock cluster keeps only the last few MiB of each partition,
# so reading the records back would not count them all). LINGER_MS, when set,
# becomes the section's linger_ms.
# CHUNK cuts the simulator's HTTP body for the connector: event puts every
# event line in a chunk of its own (an API that flushes after each event),
# a number of bytes fills each chunk to that size (default 65536).
#   bench/e2e/run_e2e.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
events=${EVENTS:-1000000}
partitions=${PARTITIONS:-1}
chunk=${CHUNK:-65536}
per_partition=$(( (events + partitions - 1) / partitions ))
events=$(( per_partition * partitions ))
ticks=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/quorlane-e2e-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

receiver=${RECEIVER:-line_sink}
case $receiver in
  line_sink | relp-sink | rsyslog-tcp | relp | kafka) ;;
  *) echo "RECEIVER must be line_sink, relp-sink, rsyslog-tcp, relp or kafka, not '$receiver'" >&2; exit 2 ;;
esac

wait_for_file() {
  for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  return 1
}
listens_on() { grep -q "^ *[0-9]*: 0100007F:$(printf %04X "$1") 00000000:0000 0A " /proc/net/tcp; }
cpu_seconds() { awk -v t="$ticks" '{printf "%.3f", ($14 + $15) / t}' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

start_sim() { # $1: output file; leaves the port in api_port
  "$build/tools/aurex-sim/aurex-sim" --partitions "$partitions" --events "$per_partition" \
    --chunk "$chunk" --event-types LoginEvent,DetectionSummaryEvent --heartbeat-secs 1 >"$1" 2>&1 &
  pids+=($!)
  wait_for_file "$1"
  api_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$1")
}
start_sink() { # $1: name, $2: lines to wait for (default: all events); leaves the pid in sink_pid
  "$build/bench/e2e/line_sink" ${sink_relp:-} "$work/$1.port" "${2:-$events}" >"$work/$1.result" &
  sink_pid=$!
  pids+=($sink_pid)
  wait_for_file "$work/$1.port"
}

start_rsyslog_receiver() { # leaves the port in sink_port, the protocol in protocol
  local dir=$work/receiver input
  mkdir -p "$dir"
  if [ "$receiver" = relp ]; then
    # imrelp cannot report a port it picked itself.
    sink_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    protocol=relp
    input="module(load=\"imrelp\")
input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$sink_port\" ruleset=\"receive\")"
  else
    protocol=tcp
    input="module(load=\"imtcp\")
input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"$dir/tcp.port\" ruleset=\"receive\")"
  fi
  # Direct queues: each message goes through the rules in the input's thread,
  # so imrelp acknowledges only what the action wrote and flushed.
  cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir" maxMessageSize="64k")
main_queue(queue.type="direct")
template(name="line" type="string" string="%rawmsg%\n")
ruleset(name="receive") {
  action(type="omfile" file="$work/received.txt" template="line" flushOnTXEnd="on" asyncWriting="off")
}
$input
CONF
  "$(command -v rsyslogd || echo /usr/sbin/rsyslogd)" -n -f "$dir/rsyslog.conf" \
    -i "$dir/rsyslogd.pid" >"$dir/out.log" 2>&1 &
  receiver_pid=$!
  pids+=($receiver_pid)
  if [ "$protocol" = tcp ]; then
    wait_for_file "$dir/tcp.port"
    sink_port=$(cat "$dir/tcp.port")
  fi
  for _ in $(seq 600); do listens_on "$sink_port" && return 0; sleep 0.05; done
  echo "rsyslogd does not listen on $sink_port: $(cat "$dir/out.log")" >&2
  return 1
}

kafka_boot=""
start_kafka() { # leaves the bootstrap servers in kafka_boot, the pid in receiver_pid
  "$build/bench/e2e/kafka_mock" --topic events --partitions "${KAFKA_PARTITIONS:-$partitions}" \
    --brokers "${KAFKA_BROKERS:-1}" >"$work/kafka.boot" 2>"$work/kafka.err" &
  receiver_pid=$!
  pids+=($receiver_pid)
  wait_for_file "$work/kafka.boot" || { cat "$work/kafka.err" >&2; return 1; }
  kafka_boot=$(head -1 "$work/kafka.boot")
}
# The records in the topic: the sum of its partitions' end offsets.
records_in_topic() {
  local queries=() p
  for ((p = 0; p < ${KAFKA_PARTITIONS:-$partitions}; p++)); do queries+=(-t "events:$p:-1"); done
  kcat -Q -b "$kafka_boot" "${queries[@]}" | awk '{n += $NF} END {print n}'
}

# Waits until $1 holds $2 lines: tail follows the file (inotify, each byte read
# once) and head stops at the count. Fails when the process $3 ends first or
# TIMEOUT seconds pass.
wait_for_lines() {
  local follow follower counter timer ended=""
  exec {follow}< <(exec tail -n +1 -F "$1" 2>/dev/null)
  follower=$!
  head -n "$2" <&"$follow" >/dev/null &
  counter=$!
  sleep "${TIMEOUT:-600}" &
  timer=$!
  pids+=("$follower" "$counter" "$timer")
  wait -n -p ended "$counter" "$3" "$timer" || true
  kill "$follower" "$counter" "$timer" 2>/dev/null || true
  exec {follow}<&-
  [ "$ended" = "$counter" ] && return 0
  if [ "$ended" = "$3" ]; then
    echo "the connector ended before $2 lines reached $1 ($(wc -l <"$1") did):" >&2
  else
    echo "timed out after ${TIMEOUT:-600} s with $(wc -l <"$1") of $2 lines in $1:" >&2
  fi
  tail -5 "$work/connector/stderr" | cut -c1-300 >&2
  return 1
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "events: $events on $partitions partition(s); API chunks: $chunk"

# --- the connector ---------------------------------------------------------
mkdir -p "$work/connector"
start_sim "$work/sim.out"
if [ "$receiver" = line_sink ] || [ "$receiver" = relp-sink ]; then
  protocol=tcp
  [ "$receiver" = relp-sink ] && protocol=relp sink_relp=--relp
  start_sink connector
  unset sink_relp
  sink_port=$(cat "$work/connector.port")
elif [ "$receiver" = kafka ]; then
  start_kafka
  sink_port=9 protocol=tcp
else
  : >"$work/received.txt"
  start_rsyslog_receiver
fi
sed -e "s#@WORK@#$work/connector#g" -e "s#@API_PORT@#$api_port#g" -e "s#@SYSLOG_PORT@#$sink_port#g" \
  -e "s#^protocol=tcp\$#protocol=$protocol#" \
  "$root/samples/vt.quorlaneclient_daemon.cfg" >"$work/connector/client.cfg"
if [ "$receiver" = kafka ]; then
  sed -i 's#^send_to_syslog_server=true$#send_to_syslog_server=false#' "$work/connector/client.cfg"
  {
    printf '\n[Kafka]\nbootstrap_servers=%s\ntopic=events\n' "$kafka_boot"
    if [ -n "${LINGER_MS:-}" ]; then printf 'linger_ms=%s\n' "$LINGER_MS"; fi
  } >>"$work/connector/client.cfg"
fi
ln -s "$build/vt.quorlaneclient" "$work/connector/vt.quorlaneclient"
started=$(date +%s.%N)
"$work/connector/vt.quorlaneclient" -nodaemon -config "$work/connector/client.cfg" 2>"$work/connector/stderr" &
connector=$!
pids+=($connector)
if [ "$receiver" = line_sink ] || [ "$receiver" = relp-sink ]; then
  wait "$sink_pid"
else
  received=$work/received.txt
  [ "$receiver" = kafka ] && received=$work/connector/output.txt
  wait_for_lines "$received" "$events" "$connector" ||
    { echo "RECEIVER=$receiver: no result: the connector did not deliver ${kafka_boot:+to Kafka}${kafka_boot:-with protocol=$protocol} (its log above)" >&2; exit 1; }
fi
finished=$(date +%s.%N)
# The copy's last write is when the cluster acknowledged the last event: the
# follower of the file may notice it up to a second later (tail -F polls a
# file that did not exist yet when it started).
[ "$receiver" = kafka ] && finished=$(stat -c %.9Y "$work/connector/output.txt")
connector_cpu=$(cpu_seconds "$connector")
connector_peak=$(peak_kib "$connector")
connector_threads=$(awk '/^Threads/ {print $2}' "/proc/$connector/status")
# CPU seconds per thread name (librdkafka names its threads rdk:...).
thread_cpu=$(for task in /proc/"$connector"/task/*; do
  printf '%s %s\n' "$(cat "$task/comm")" "$(cpu_seconds "$connector/task/${task##*/}")"
done | awk '{cpu[$1] += $2} END {for (n in cpu) if (cpu[n] > 0) printf "%s %.2f s, ", n, cpu[n]}')
kill -TERM "$connector"
wait "$connector" || true
connector_wall=$(awk -v a="$started" -v b="$finished" 'BEGIN {printf "%.3f", b - a}')
copy_lines=$(wc -l <"$work/connector/output.txt")
if [ "$receiver" = relp-sink ]; then
  echo "connector (relp to line_sink --relp): $(cat "$work/connector.result") at the receiver;" \
    "$connector_wall s from start; cpu $connector_cpu s;" \
    "$(awk -v c="$connector_cpu" -v n="$events" 'BEGIN {printf "%.1f us/event", c * 1e6 / n}');" \
    "peak memory $connector_peak KiB; offsets $(cat "$work/connector/stream_offsets")"
  exit 0
fi
if [ "$receiver" = kafka ]; then
  in_topic=$(records_in_topic)
  awk -v n="$events" -v w="$connector_wall" -v c="$connector_cpu" \
    -v p="${KAFKA_PARTITIONS:-$partitions}" -v l="${LINGER_MS:-default}" \
    'BEGIN {printf "connector (kafka, %d topic partitions, linger_ms %s): %d events acknowledged %.3f s from start: %.0f events/s; cpu %.1f us/event\n", p, l, n, w, n / w, c * 1e6 / n}'
  echo "  $in_topic records in the topic; peak memory $connector_peak KiB; $connector_threads threads;" \
    "copy $copy_lines lines; mock cluster cpu $(cpu_seconds "$receiver_pid") s;" \
    "offsets $(cat "$work/connector/stream_offsets")"
  echo "  threads' cpu: ${thread_cpu%, }"
  exit 0
fi
if [ "$receiver" != line_sink ]; then
  awk -v n="$events" -v w="$connector_wall" -v c="$connector_cpu" -v p="$protocol" -v r="$receiver" \
    'BEGIN {printf "connector (%s to rsyslogd, %s): %d events in the file %.3f s from start: %.0f events/s; cpu %.1f us/event\n", p, r, n, w, n / w, c * 1e6 / n}'
  echo "  peak memory $connector_peak KiB; $connector_threads threads; copy $copy_lines lines;" \
    "receiver cpu $(cpu_seconds "$receiver_pid") s; offsets $(cat "$work/connector/stream_offsets")"
  exit 0
fi
echo "connector: $(cat "$work/connector.result") at the receiver; $connector_wall s from start;" \
  "cpu $connector_cpu s; peak memory $connector_peak KiB; $connector_threads threads;" \
  "copy $copy_lines lines; offsets $(cat "$work/connector/stream_offsets")"

# --- the floor: the connector's own lines, one send() and one write() each --
start_sink floor >/dev/null
floor_out=$("$build/bench/e2e/relay_floor" "$work/connector/output.txt" \
  "$(cat "$work/floor.port")" "$work/floor.copy")
wait "$sink_pid"
echo "floor:     $(cat "$work/floor.result") at the receiver; sender $floor_out"

[ "${RSYSLOG:-1}" = 0 ] && exit 0

# --- rsyslog relaying the same events as JSON lines ------------------------
# The same events as the API sends them in "json" form, one per line, from a
# simulator that ends each stream after its last event.
"$build/tools/aurex-sim/aurex-sim" --partitions "$partitions" --events "$per_partition" \
  --close-after "$per_partition" --event-types LoginEvent,DetectionSummaryEvent >"$work/sim2.out" 2>&1 &
pids+=($!)
wait_for_file "$work/sim2.out"
api2=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/sim2.out")
curl -sf -u demo-user:demo-pass \
  "http://127.0.0.1:$api2/streams/v1/discover?appId=rsyslog-bench&format=json" >"$work/discovery"
python3 - "$work/discovery" >"$work/feeds" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["resources"]:
    print(r["dataFeedURL"], r["sessionToken"]["token"])
PY
: >"$work/events.json"
while read -r url session; do
  curl -sN -H "Authorization: Token $session" "$url" | grep -v '^\s*$' >>"$work/events.json" || true
done <"$work/feeds"
json_events=$(wc -l <"$work/events.json")

start_sink rsyslog "$json_events" >/dev/null
mkdir -p "$work/rsyslog"
cat >"$work/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog" maxMessageSize="64k")
module(load="imptcp")
module(load="mmjsonparse")
template(name="cef" type="list") {
  constant(value="CEF:0|Vantorel|Quorlane|1.0|")
  property(name="\$!metadata!eventType") constant(value="|")
  property(name="\$!event!Technique") constant(value="|")
  property(name="\$!event!Severity") constant(value="|")
  constant(value="rt=") property(name="\$!metadata!eventCreationTime")
  constant(value=" shost=") property(name="\$!event!ComputerName")
  constant(value=" suser=") property(name="\$!event!UserName")
  constant(value=" src=") property(name="\$!event!LocalIP")
  constant(value=" dst=") property(name="\$!event!UserIp")
  constant(value=" fname=") property(name="\$!event!FileName")
  constant(value=" filePath=") property(name="\$!event!FilePath")
  constant(value=" fileHash=") property(name="\$!event!SHA256String")
  constant(value=" spid=") property(name="\$!event!ProcessId")
  constant(value=" cs1Label=CommandLine cs1=") property(name="\$!event!CommandLine")
  constant(value=" cs2Label=Tactic cs2=") property(name="\$!event!Tactic")
  constant(value=" msg=") property(name="\$!event!Detail")
  constant(value=" externalId=") property(name="\$!metadata!offset")
  constant(value="\n")
}
ruleset(name="relay") {
  action(type="mmjsonparse" cookie="" useRawMsg="on")
  action(type="omfwd" target="127.0.0.1" port="$(cat "$work/rsyslog.port")" protocol="tcp" template="cef")
  action(type="omfile" file="$work/rsyslog/copy.txt" template="cef")
}
input(type="imptcp" address="127.0.0.1" port="0" listenPortFileName="$work/rsyslog/tcp.port" ruleset="relay")
CONF
"$(command -v rsyslogd || echo /usr/sbin/rsyslogd)" -n -f "$work/rsyslog/rsyslog.conf" \
  -i "$work/rsyslog/rsyslogd.pid" >"$work/rsyslog/out.log" 2>&1 &
rsyslog=$!
pids+=($rsyslog)
wait_for_file "$work/rsyslog/tcp.port"
rsyslog_before=$(cpu_seconds "$rsyslog")
feeder_out=$("$build/bench/e2e/relay_floor" "$work/events.json" "$(cat "$work/rsyslog/tcp.port")" -)
wait "$sink_pid"
rsyslog_cpu=$(awk -v a="$rsyslog_before" -v b="$(cpu_seconds "$rsyslog")" 'BEGIN {printf "%.3f", b - a}')
echo "rsyslog:   $json_events events: $(cat "$work/rsyslog.result") at the receiver; cpu $rsyslog_cpu s;" \
  "peak memory $(peak_kib "$rsyslog") KiB; feeder $feeder_out"
