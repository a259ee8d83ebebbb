#!/usr/bin/env bash
# Resident memory of the connector while it relays: the relay of run_e2e.sh
# (sample configuration, TCP to line_sink, one partition) for EVENTS events
# (default 100000); prints VmHWM, the anonymous and file-backed shares, the
# threads, and the mappings that hold the most, summed per file.
#   bench/e2e/run_memory.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
events=${EVENTS:-100000}
work=$(mktemp -d /tmp/quorlane-mem-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() {
  for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $1" >&2
  return 1
}

"$build/tools/aurex-sim/aurex-sim" --partitions 1 --events "$events" \
  --event-types LoginEvent,DetectionSummaryEvent --heartbeat-secs 1 >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for_file "$work/sim.out"
api=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/sim.out")
"$build/bench/e2e/line_sink" "$work/sink.port" "$events" >"$work/sink.result" &
sink=$!
pids+=($sink)
wait_for_file "$work/sink.port"
mkdir "$work/c"
sed -e "s#@WORK@#$work/c#g" -e "s#@API_PORT@#$api#g" -e "s#@SYSLOG_PORT@#$(cat "$work/sink.port")#g" \
  "$root/samples/vt.quorlaneclient_daemon.cfg" >"$work/c/client.cfg"
ln -s "$build/vt.quorlaneclient" "$work/c/vt.quorlaneclient"
"$work/c/vt.quorlaneclient" -nodaemon -config "$work/c/client.cfg" 2>"$work/stderr" &
connector=$!
pids+=($connector)
wait "$sink"
grep -E '^(VmHWM|VmRSS|RssAnon|RssFile|Threads):' "/proc/$connector/status" | tr -s ' \t' ' '
python3 - "/proc/$connector/smaps" <<'PY'
import collections, re, sys
resident = collections.Counter()
name = None
for line in open(sys.argv[1]):
    m = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        name = m.group(1) or "[anonymous]"
    elif line.startswith("Rss:"):
        resident[name] += int(line.split()[1])
for name, kib in resident.most_common(15):
    print(f"{kib:7d} KiB {name}")
print(f"{len([n for n in resident if '.so' in n])} shared libraries mapped")
PY
kill -TERM "$connector"
wait "$connector" || true
