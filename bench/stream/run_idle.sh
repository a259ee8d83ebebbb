#!/usr/bin/env bash
# Idle cost of the streaming client: STREAMS partitions (default 100) that carry
# only heartbeats (aurex-sim --events 0, a blank line every HEARTBEAT seconds),
# one client streaming all of them. Once every stream is open the client
# measures its own CPU time (getrusage) over SECONDS seconds (default 60), then
# reports its peak resident memory (VmHWM) and thread count.
#   bench/stream/run_idle.sh [BUILD_DIR]
#   STREAMS=100 SECONDS_IDLE=60 HEARTBEAT=5 bench/stream/run_idle.sh build-a
set -euo pipefail

build=${1:-build}
streams=${STREAMS:-100}
seconds=${SECONDS_IDLE:-60}
heartbeat=${HEARTBEAT:-5}
sim="$build/tools/aurex-sim/aurex-sim"
client="$build/bench/stream/stream_throughput"
for f in "$sim" "$client"; do
  [[ -x $f ]] || { echo "missing $f (ninja -C $build aurex-sim stream_throughput)" >&2; exit 2; }
done
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT

"$sim" --partitions "$streams" --events 0 --heartbeat-secs "$heartbeat" >"$work/out" &
pid=$!
for _ in $(seq 200); do grep -q '^listening on' "$work/out" 2>/dev/null && break; sleep 0.05; done
base="http://$(sed -n 's/^listening on //p' "$work/out")"

echo "# $streams heartbeat-only streams (one blank line every ${heartbeat} s), ${seconds} s window, $(nproc) cores"
line=$("$client" --discover "$base/streams/v1/discover" --streams "$streams" \
  --idle-seconds "$seconds" --offsets "$work/offsets")
echo "client: $line"
# One request per stream means no stream timed out and reconnected during the window.
curl -sf "$base/_sim/stats" | python3 -c '
import json, sys
s = json.load(sys.stdin)
print("aurex-sim: %d discoveries, %d stream requests" % (s["discoveries"], s["streamRequests"]))'
read -r utime stime < <(awk '{print $14, $15}' "/proc/$pid/stat")
echo "aurex-sim CPU over its whole run: $(python3 -c "print(f'{($utime + $stime) / $(getconf CLK_TCK):.2f}')") s"
