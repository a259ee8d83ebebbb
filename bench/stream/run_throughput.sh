#!/usr/bin/env bash
# Events per second of one partition from aurex-sim, read by `curl -sN` into
# /dev/null and by the streaming client (stream_throughput, every event
# accepted), alternately for ROUNDS rounds each against the same simulator.
# Prints each run, the median of each side and the ratio client/curl.
#   bench/stream/run_throughput.sh [BUILD_DIR]
#   EVENTS=1000000 ROUNDS=3 FORMAT=flatjson bench/stream/run_throughput.sh build-a
set -euo pipefail

build=${1:-build}
events=${EVENTS:-1000000}
rounds=${ROUNDS:-3}
format=${FORMAT:-flatjson}
sim="$build/tools/aurex-sim/aurex-sim"
client="$build/bench/stream/stream_throughput"
for f in "$sim" "$client"; do
  [[ -x $f ]] || { echo "missing $f (ninja -C $build aurex-sim stream_throughput)" >&2; exit 2; }
done
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$work"' EXIT

# --close-after ends every stream after its last event, so that curl returns;
# each new stream request starts again at the first event.
"$sim" --partitions 1 --events "$events" --close-after "$events" --format-default "$format" \
  >"$work/out" &
pid=$!
for _ in $(seq 200); do grep -q '^listening on' "$work/out" 2>/dev/null && break; sleep 0.05; done
base="http://$(sed -n 's/^listening on //p' "$work/out")"
discover="$base/streams/v1/discover"

curl_run() {
  curl -sf -u demo-user:demo-pass "$discover?appId=bench&format=$format" >"$work/discovery"
  local url token
  read -r url token < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["resources"][0]
print(r["dataFeedURL"], r["sessionToken"]["token"])' "$work/discovery")
  /usr/bin/time -f '%U %S' -o "$work/time" \
    curl -sN -o /dev/null -w '%{time_total} %{size_download}\n' -H "Authorization: Token $token" "$url"
}

echo "# $events events of one partition, format $format, $(nproc) cores"
: >"$work/curl"
: >"$work/client"
for round in $(seq "$rounds"); do
  curl_run >"$work/curl_out"  # not through a pipe: time writes its file after curl's line
  read -r seconds bytes <"$work/curl_out"
  read -r utime stime <"$work/time"
  read -r rate cpu < <(python3 -c "print(f'{$events / $seconds:.0f} {$utime + $stime:.3f}')")
  echo "round $round curl:   events=$events seconds=$seconds events_per_s=$rate cpu_s=$cpu bytes=$bytes"
  echo "$rate $cpu" >>"$work/curl"
  line=$("$client" --discover "$discover" --events "$events" --format "$format" \
    --offsets "$work/offsets")
  echo "round $round client: $line"
  sed -n 's/.*events_per_s=\([0-9]*\) cpu_s=\([0-9.]*\).*/\1 \2/p' <<<"$line" >>"$work/client"
done
python3 - "$events" "$work/curl" "$work/client" <<'EOF'
import statistics, sys
events = int(sys.argv[1])
def load(path):
    rows = [line.split() for line in open(path)]
    rate = statistics.median(float(r[0]) for r in rows)
    ns = statistics.median(float(r[1]) for r in rows) / events * 1e9
    return rate, ns
(c, cns), (o, ons) = load(sys.argv[2]), load(sys.argv[3])
print(f"median curl {c:,.0f} events/s ({cns:.0f} ns CPU per event), "
      f"client {o:,.0f} events/s ({ons:.0f} ns CPU per event); "
      f"ratio client/curl {o / c:.2f}")
EOF
