#!/usr/bin/env bash
# Streams EVENTS events (default 1000000) of one partition from aurex-sim as
# fast as it sends them, into /dev/null through curl, and prints events per
# second and the simulator's own CPU time.
#   tools/aurex-sim/bench_stream.sh [BUILD_DIR] [extra aurex-sim options...]
set -euo pipefail

build=${1:-build}
shift || true
events=${EVENTS:-1000000}
format=${FORMAT:-json}
sim="$build/tools/aurex-sim/aurex-sim"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# --close-after ends the body after the last event, so that curl returns.
"$sim" --partitions 1 --events "$events" --close-after "$events" "$@" >"$work/out" &
pid=$!
until grep -q '^listening on' "$work/out" 2>/dev/null; do sleep 0.05; done
base="http://$(sed 's/^listening on //' "$work/out")"

curl -sf -u demo-user:demo-pass "$base/streams/v1/discover?appId=bench&format=$format" >"$work/discovery"
read -r url token < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["resources"][0]
print(r["dataFeedURL"], r["sessionToken"]["token"])' "$work/discovery")

read -r seconds bytes < <(curl -sN -o /dev/null -w '%{time_total} %{size_download}\n' \
  -H "Authorization: Token $token" "$url")
read -r utime stime < <(awk '{print $14, $15}' "/proc/$pid/stat")
ticks=$(getconf CLK_TCK)
python3 - "$events" "$seconds" "$bytes" "$utime" "$stime" "$ticks" <<'EOF'
import sys
events, seconds, size, utime, stime, ticks = sys.argv[1:]
events, seconds, size = int(events), float(seconds), int(size)
cpu = (int(utime) + int(stime)) / int(ticks)
print(f"{events} events, {size / events:.0f} bytes each, in {seconds:.2f} s: "
      f"{events / seconds:,.0f} events/s, {size / seconds / 1e6:.0f} MB/s; "
      f"aurex-sim CPU {cpu:.2f} s ({cpu / events * 1e9:.0f} ns per event)")
EOF
