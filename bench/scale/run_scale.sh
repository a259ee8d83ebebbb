#!/usr/bin/env bash
# Scale of multi-client mode: one daemon (in the foreground) with CLIENTS client
# files (default 200), client i streaming partition i of the simulated API at
# RATE events per second (default 2), JSON output into the client's own file.
# Measures:
#   - start-up: from the daemon's start until every stream is open at the
#     simulator and every client has written its offsets file (bootstrap waits
#     500 ms after each client, so 200 clients need about 100 s by design);
#   - threads of the daemon (/proc/PID/status Threads) once all stream;
#   - CPU of the daemon (utime + stime from /proc/PID/stat) over WINDOW seconds
#     (default 60) of steady streaming, and the events the simulator sent then;
#   - peak memory VmHWM, total and per client, against a daemon with an empty
#     client directory as the baseline;
#   - the orderly stop: SIGTERM until the process has exited, its exit status,
#     and the offsets files left behind.
# With IDLE=1 the streams carry heartbeats only (no events): start-up then
# counts open streams alone, and the CPU figure is the idle cost.
#   bench/scale/run_scale.sh [BUILD_DIR]
#   CLIENTS=200 RATE=2 WINDOW=60 HEARTBEAT=5 WORK=/tmp/scale bench/scale/run_scale.sh build-b
#   IDLE=1 bench/scale/run_scale.sh build-b
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
clients=${CLIENTS:-200}
rate=${RATE:-2}
window=${WINDOW:-60}
heartbeat=${HEARTBEAT:-5}
idle=${IDLE:-0}
sim="$build/tools/aurex-sim/aurex-sim"
program="$build/vt.quorlaneclient"
for f in "$sim" "$program"; do
  [[ -x $f ]] || { echo "missing $f (ninja -C $build aurex-sim vt.quorlaneclient)" >&2; exit 2; }
done

# Each client holds a few descriptors (stream socket, log, output, offsets),
# the simulator one socket per stream: raise the limit for both.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
simPid=
daemonPid=
cleanup() {
  for p in $daemonPid $simPid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [[ -n ${WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stats() { curl -sf --max-time 10 "$base/_sim/stats"; }
openStreams() {
  stats | python3 -c 'import json,sys; print(json.load(sys.stdin)["openStreams"])' 2>/dev/null || echo 0
}
# What the processes left, when the run cannot go on.
diagnose() {
  echo "$1" >&2
  kill -0 "$simPid" 2>/dev/null || echo "the simulator is gone" >&2
  [[ -z $daemonPid ]] || kill -0 "$daemonPid" 2>/dev/null || echo "the daemon is gone" >&2
  tail -n 5 "$work/sim.out" "$work/daemon.err" "$work/vt.quorlaneclient_daemon.log" >&2 || true
  exit 1
}

simArgs=(--partitions "$clients" --rate "$rate" --heartbeat-secs "$heartbeat")
((idle)) && simArgs+=(--events 0)
"$sim" "${simArgs[@]}" >"$work/sim.out" 2>&1 &
simPid=$!
for _ in $(seq 200); do grep -q '^listening on' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
base="http://$(sed -n 's/^listening on //p' "$work/sim.out")"
[[ $base != http:// ]] || { echo "the simulator did not start" >&2; exit 1; }

# The program is invoked through a link in the work directory, so that the
# daemon log and the client logs land there.
ln -sf "$program" "$work/vt.quorlaneclient"
mkdir -p "$work/clients" "$work/offsets" "$work/empty"
writeBase() {
  cat >"$work/$1" <<EOF
[Daemon]
client_config_path=$work/$2
client_output_path=$work/out
client_output_suffix=events.json
client_offset_path=$work/offsets
EOF
}
writeBase daemon.cfg clients
writeBase baseline.cfg empty
for ((i = 0; i < clients; i++)); do
  cat >"$work/clients/client$i.cfg" <<EOF
[Settings]
version=3
api_url=$base/streams/v1/discover
client_id=demo-client
client_secret=demo-secret
request_token_url=$base/oauth2/token
app_id=scale-$i
partition=$i
read_timeout=30
connection_timeout=5
output_format=json
output_to_file=true
[Logging]
verbose_log=false
EOF
done

# Baseline: the daemon with its supervisor and watcher but no client.
"$work/vt.quorlaneclient" -nodaemon -config "$work/baseline.cfg" 2>"$work/baseline.err" &
daemonPid=$!
sleep 3
baseHwm=$(status "$daemonPid" VmHWM)
baseThreads=$(status "$daemonPid" Threads)
kill -TERM "$daemonPid"
wait "$daemonPid" || true
daemonPid=

if ((idle)); then
  echo "# $clients clients, one partition each, heartbeats only (every ${heartbeat} s), JSON output, $(nproc) cores"
else
  echo "# $clients clients, one partition each at $rate events/s (heartbeat ${heartbeat} s), JSON output, $(nproc) cores"
fi
start=$(now)
"$work/vt.quorlaneclient" -nodaemon -config "$work/daemon.cfg" 2>"$work/daemon.err" &
daemonPid=$!

streaming() {
  [[ $(openStreams) -ge $clients ]] || return 1
  ((idle)) || [[ $(find "$work/offsets" -name '*_stream_offsets' -size +0 | wc -l) -ge $clients ]]
}
deadline=$(($(date +%s) + clients + 120))
until streaming; do
  (($(date +%s) <= deadline)) || diagnose "not all clients stream after $((clients + 120)) s ($(openStreams) open)"
  kill -0 "$daemonPid" 2>/dev/null || diagnose "the daemon ended"
  kill -0 "$simPid" 2>/dev/null || diagnose "the simulator ended"
  sleep 0.2
done
ready=$(now)
echo "start-up until all $clients stream: $(elapsed "$start" "$ready") s (bootstrap pauses 500 ms per client)"

sentBefore=$(stats | python3 -c 'import json,sys; print(sum(json.load(sys.stdin)["eventsSent"].values()))')
ticksBefore=$(cpuTicks "$daemonPid")
sleep "$window"
ticksAfter=$(cpuTicks "$daemonPid")
statsAfter=$(stats)
sentAfter=$(python3 -c 'import json,sys; print(sum(json.loads(sys.argv[1])["eventsSent"].values()))' "$statsAfter")
streamRequests=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["streamRequests"])' "$statsAfter")
threads=$(status "$daemonPid" Threads)
hwm=$(status "$daemonPid" VmHWM)
rss=$(status "$daemonPid" VmRSS)
fds=$(find "/proc/$daemonPid/fd" -mindepth 1 | wc -l)
hz=$(getconf CLK_TCK)
python3 - "$ticksBefore" "$ticksAfter" "$hz" "$window" "$sentBefore" "$sentAfter" "$clients" <<'EOF'
import sys
t0, t1, hz, window, s0, s1, n = map(float, sys.argv[1:])
cpu = (t1 - t0) / hz
events = s1 - s0
perEvent = f"{1e6 * cpu / events:.0f} us CPU per event" if events > 0 else "no events"
print(f"CPU over {window:.0f} s: {cpu:.2f} s = {100 * cpu / window:.1f} % of one core; "
      f"events sent in the window: {events:.0f} ({events / window:.0f}/s, {perEvent})")
EOF
echo "threads: $threads (baseline without clients: $baseThreads); open descriptors: $fds"
echo "stream requests at the simulator: $streamRequests (one per client: none reconnected)"
python3 - "$hwm" "$rss" "$baseHwm" "$clients" <<'EOF'
import sys
hwm, rss, base, n = map(float, sys.argv[1:])
print(f"VmHWM {hwm / 1024:.1f} MiB (VmRSS {rss / 1024:.1f} MiB), baseline {base / 1024:.1f} MiB; "
      f"per client {hwm / n / 1024:.2f} MiB total, {(hwm - base) / n / 1024:.2f} MiB above the baseline")
EOF

stopAt=$(now)
kill -TERM "$daemonPid"
exitStatus=0
wait "$daemonPid" || exitStatus=$?
stopped=$(now)
daemonPid=
offsets=$(find "$work/offsets" -name '*_stream_offsets' -size +0 | wc -l)
echo "orderly stop (SIGTERM until exit): $(elapsed "$stopAt" "$stopped") s, exit status $exitStatus, $offsets offsets files written"
# The offsets each client stored against the last offset the simulator sent it:
# events still in flight at the stop are the only difference.
python3 - "$work/offsets" "$(stats)" <<'EOF'
import json, os, sys
last = json.loads(sys.argv[2])["lastOffsetSent"]
behind = []
for name in os.listdir(sys.argv[1]):
    path = os.path.join(sys.argv[1], name)
    # An offsets file stays empty until its client has handled an event.
    if not name.endswith("_stream_offsets") or os.path.getsize(path) == 0:
        continue
    i = int(name[len("client"):-len("_stream_offsets")])
    stored = json.load(open(path)).get(str(i), 0)
    behind.append(last[str(i)] - stored)
if not behind:
    sys.exit(0)
print(f"stored offsets behind the last sent: max {max(behind)}, total {sum(behind)} events over {len(behind)} clients")
EOF
grep -c 'client stopped:' "$work/vt.quorlaneclient_daemon.log" | sed 's/^/clients stopped in the daemon log: /'
