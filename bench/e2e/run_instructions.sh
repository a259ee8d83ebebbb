#!/usr/bin/env bash
# Instructions per event of the connector's relay, which a busy machine does
# not change as it changes time: the relay of run_e2e.sh (sample
# configuration, TCP to line_sink, one partition) under callgrind, for SMALL
# and for LARGE events (defaults 5000 and 25000); the difference of the two
# totals over the events between them leaves out start-up and shutdown.
#   bench/e2e/run_instructions.sh [BUILD_DIR]
set -euo pipefail
command -v valgrind >/dev/null || { echo "needs valgrind: apt-get install valgrind" >&2; exit 1; }
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
small=${SMALL:-5000}
large=${LARGE:-25000}

wait_for_file() {
  for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  return 1
}

total_instructions() { # $1: events
  local work
  work=$(mktemp -d /tmp/quorlane-ir-bench-XXXXXX)
  "$build/tools/aurex-sim/aurex-sim" --partitions 1 --events "$1" \
    --event-types LoginEvent,DetectionSummaryEvent --heartbeat-secs 1 >"$work/sim.out" 2>&1 &
  local sim=$!
  wait_for_file "$work/sim.out"
  local api
  api=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/sim.out")
  "$build/bench/e2e/line_sink" "$work/sink.port" "$1" >"$work/sink.result" &
  local sink=$!
  wait_for_file "$work/sink.port"
  mkdir "$work/c"
  sed -e "s#@WORK@#$work/c#g" -e "s#@API_PORT@#$api#g" -e "s#@SYSLOG_PORT@#$(cat "$work/sink.port")#g" \
    "$root/samples/vt.quorlaneclient_daemon.cfg" >"$work/c/client.cfg"
  ln -s "$build/vt.quorlaneclient" "$work/c/vt.quorlaneclient"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
    "$work/c/vt.quorlaneclient" -nodaemon -config "$work/c/client.cfg" 2>"$work/valgrind.err" &
  local connector=$!
  wait "$sink"
  kill -TERM "$connector"
  wait "$connector" || true
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sed -n 's/^totals: \([0-9]*\).*/\1/p' "$work/callgrind.out"
  rm -rf "$work"
}

a=$(total_instructions "$small")
b=$(total_instructions "$large")
echo "instructions: $a for $small events, $b for $large;" \
  "$(( (b - a) / (large - small) )) per event"
