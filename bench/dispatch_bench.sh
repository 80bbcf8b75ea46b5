#!/usr/bin/env bash
# Benchmarks vek-dispatch on loopback with nodes capped in CPU, in fair
# weather and with faults, each against a run measured in the same
# invocation.
#
# Usage: bench/dispatch_bench.sh [BUILD_DIR]        (default: build)
#
# Makes a clip with ffmpeg's test source and starts K strovan nodes with the
# real encoder, each in a CPU cgroup (v1) of its own capped at BENCH_SHARE of
# a core (cfs quota), so that K nodes do not contend for the machine's
# cores. Each case runs vek-dispatch on the clip and times it until it
# exits; the output's frames are counted with ffprobe. Cases:
#   K=1, K=K           fair weather; efficiency = (wall K=1 / wall K) / K
#   kill               K nodes, node 2 killed (SIGKILL, launcher and data
#                      service) once a third of the groups are written;
#                      groups lost and wall against fair weather
#   half               K nodes, node 2 at half the share; wall against fair
#                      weather, and the ideal for that capacity
#                      (K / (K - 0.5))
#   planes             the most raw plane bytes found in the nodes' working
#                      directories while the fair-weather K run goes,
#                      sampled every 0.2 s, for this clip and for one twice
#                      as long (they must not grow with the clip)
# Needs root (cgroups). Prints one line per case and removes its cgroups.
#
# Environment knobs (defaults in brackets):
#   BENCH_NODES   K [4]
#   BENCH_SHARE   CPU per node, in cores [0.25]
#   BENCH_SIZE    picture size [352x288]
#   BENCH_SECONDS clip length at 25 fps [12]
set -euo pipefail

build_dir=${1:-build}
bin=$(realpath "$build_dir/bin")
for program in strovan mpeg2encode vek-dispatch; do
  [[ -x $bin/$program ]] || { echo "no $program in $bin; build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null ||
  { echo "ffmpeg and ffprobe are needed" >&2; exit 1; }
cgroot=/sys/fs/cgroup/cpu
[[ -w $cgroot ]] || { echo "needs a writable cgroup v1 cpu hierarchy ($cgroot), as root" >&2; exit 1; }

K=${BENCH_NODES:-4}
share=${BENCH_SHARE:-0.25}
size=${BENCH_SIZE:-352x288}
seconds=${BENCH_SECONDS:-12}
N=15 M=3
width=${size%x*} height=${size#*x}

. "$(dirname "$0")/../scripts/lib.sh"
scratch_root dispatch_bench
groups_made=()
trap_cleanup() {
  for pid in "${pids[@]}"; do kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for g in "${groups_made[@]}"; do rmdir "$g" 2>/dev/null || true; done
  rm -rf "$root"
}
trap trap_cleanup EXIT

make_clip() {  # make_clip PATH SECONDS
  ffmpeg -hide_banner -loglevel error -f lavfi \
         -i "testsrc2=size=$size:rate=25,noise=alls=12:allf=t" \
         -t "$2" -pix_fmt yuv420p "$1"
}
clip=$root/clip.y4m
long_clip=$root/long.y4m
make_clip "$clip" "$seconds"
make_clip "$long_clip" "$((2 * seconds))"

read -r -a ports <<<"$(free_ports $((2 + 3 * K)))"
mux_port=${ports[0]} ack_port=${ports[1]}

# start_node k SHARE: (re)starts node k in its cgroup capped at SHARE cores.
node_pid=()
start_node() {
  local k=$1 dir=$root/node$1 cg=$cgroot/dispatch_bench_node$1
  local cmd=${ports[$((3 * k - 1))]} data=${ports[$((3 * k))]} query=${ports[$((3 * k + 1))]}
  mkdir -p "$dir/home/vekenc" "$dir/work" "$cg"
  groups_made+=("$cg")
  echo 100000 >"$cg/cpu.cfs_period_us"
  calc "int($2 * 100000)" >"$cg/cpu.cfs_quota_us"
  ln -sfn "$bin/mpeg2encode" "$dir/home/vekenc/mpeg2encode"
  printf 'localhost 7000\nlocalhost 7001\nlocalhost 7002\nlocalhost %d %d %d\n127.0.0.1 7003 %d\n127.0.0.1 %d 7004\n' \
    "$cmd" "$data" "$query" "$ack_port" "$mux_port" >"$dir/home/Zandry.conf"
  printf 'bench clip\n%d N\n%d M\n%d\n%d\n25\n3000000\n1 encoder thread\n' \
    "$N" "$M" "$width" "$height" >"$dir/work/MnN.par"
  # setsid: the launcher leads a process group with its data service.
  (cd "$dir/work" && exec setsid sh -c "echo \$\$ >$cg/tasks; VEKHOMEDIR=$dir/home exec $bin/strovan" \
     >>"$dir/strovan.out" 2>>"$dir/strovan.err") &
  node_pid[$k]=$!
  pids+=($!)
  wait_listening "$cmd"
}
stop_node() { kill -9 -- "-${node_pid[$1]}" 2>/dev/null || true; wait "${node_pid[$1]}" 2>/dev/null || true; }

count_frames() {  # count_frames FILE: the video frames ffprobe decodes
  ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
          -of default=nw=1:nk=1 "$1"
}

node_args() {  # node_args COUNT
  local k args=()
  for k in $(seq 1 "$1"); do
    args+=(--node "127.0.0.1:${ports[$((3 * k))]}:${ports[$((3 * k - 1))]}:${ports[$((3 * k + 1))]}")
  done
  echo "${args[@]}"
}

# run COUNT INPUT [kill]: one dispatch; sets wall, frames, status; with
# "kill", node 2 is killed once a third of the groups are written.
run() {
  local count=$1 input=$2 fault=${3:-} start log=$root/dispatch.log groups
  groups=$(( ( $(count_frames "$input") + M - 2) / N + 1 ))
  start=$(now)
  "$bin/vek-dispatch" --output "$root/out.m2v" --mux-port "$mux_port" --ack-port "$ack_port" \
    --frames-per-group $N --anchor-distance $M --drain 5 $(node_args "$count") "$input" 2>"$log" &
  local pid=$!
  if [[ $fault == kill ]]; then
    local third=$((groups / 3))
    while kill -0 "$pid" 2>/dev/null && ! grep -q "group $third written" "$log"; do sleep 0.05; done
    stop_node 2
  fi
  status=0
  wait "$pid" || status=$?
  wall=$(calc "$(now) - $start")
  frames=$(count_frames "$root/out.m2v")
  expected_frames=$((groups * N - M + 1))
  if [[ $fault == kill ]]; then
    # The operator's part, as the summary says: the planes the killed node
    # kept go, and its service manager starts it again.
    find "$root/node2/work" -name 'mid*' -delete
    start_node 2 "$share"
  fi
}

# planes COUNT INPUT: the most raw plane bytes in the nodes' working
# directories during a run.
planes() {
  local most=0 bytes
  run_bg() { run "$@"; echo "$wall" >"$root/planes.wall"; }
  run_bg "$1" "$2" &
  local runner=$!
  while kill -0 "$runner" 2>/dev/null; do
    bytes=$(find "$root"/node*/work -name 'mid*' -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    (( bytes > most )) && most=$bytes
    sleep 0.2
  done
  wait "$runner" || true
  echo "$most"
}

for k in $(seq 1 "$K"); do start_node "$k" "$share"; done

run 1 "$clip"; wall1=$wall
echo "K=1: ${wall1} s, frames $frames of $expected_frames, status $status"
run "$K" "$clip"; wallk=$wall
echo "K=$K: ${wallk} s, frames $frames of $expected_frames, status $status, efficiency $(calc "($wall1 / $wallk) / $K")"
run "$K" "$clip" kill
echo "kill node 2 at a third: ${wall} s = $(calc "$wall / $wallk") x fair weather, frames $frames of $expected_frames, status $status"
calc "int($share / 2 * 100000)" >"$cgroot/dispatch_bench_node2/cpu.cfs_quota_us"
run "$K" "$clip"
echo "node 2 at half speed: ${wall} s = $(calc "$wall / $wallk") x fair weather (ideal $(calc "$K / ($K - 0.5)")), frames $frames of $expected_frames, status $status"
calc "int($share * 100000)" >"$cgroot/dispatch_bench_node2/cpu.cfs_quota_us"
short=$(planes "$K" "$clip")
long=$(planes "$K" "$long_clip")
bound=$(( K * 2 * N * width * height * 3 / 2 ))
echo "raw planes on the nodes at most: $(calc "$short / 1e6") MB for ${seconds} s, $(calc "$long / 1e6") MB for $((2 * seconds)) s (bound: $K nodes x 2 groups = $(calc "$bound / 1e6") MB)"
