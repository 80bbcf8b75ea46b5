#!/usr/bin/env bash
# Accounts the CPU of every process of the pipeline against ffmpeg encoding
# the same frames with the same settings.
#
# Usage: bench/cpu_bench.sh [BUILD_DIR]        (default: build)
#
# For each clip, alternating over BENCH_ROUNDS rounds:
#   - pipeline: K launcher nodes on loopback (set up as scripts/demo does,
#     encoder threads = cores / K), vek-sink and vek-feeder. Accounted from
#     the feeder's start until the sink has written every group; the nodes'
#     start and stop are left out.
#   - ffmpeg-1: `ffmpeg -threads 1` on the same YUV4MPEG2 clip (mpeg2video,
#     -b:v, -g N, -bf M-1, +cgop, scene changes off, as the demo's direct
#     encode), once pinned to each CPU the benchmark may use; their mean is
#     the baseline. The pipeline spreads over all of them, and where CPUs
#     differ in speed (a virtual machine's may, by half and more, and
#     change over minutes) one unpinned run measures whichever it landed
#     on. The per-CPU figures are printed too.
#   - ffmpeg-default: the same with ffmpeg's default threading.
# Every process is accounted: with cgroup CPU accounting where the machine
# has it (v1 cpuacct or v2 cpu.stat), each role in a cgroup of its own and
# each node's data service in one apart from its launcher, whose children
# are the encoders; else with each process's rusage. The launchers' and the
# data services' own CPU comes from /proc/<pid>/stat, so the encoders are a
# node's launcher cgroup less its launcher (with rusage: the CPU of the
# children the launcher has reaped). Both ways are always measured; the
# ratio of their totals is printed as a check. The warm encoder (see
# encoder/README.md) is no launcher's child, so rusage misses most of the
# encoders' CPU and the check reads about 0.3; run with
# MPEG2ENCODE_WARM=0 for encoders that the launchers reap.
#
# Prints, per clip, the medians over the rounds (with their range) of:
# pipeline CPU / ffmpeg-1 CPU; pipeline wall / (ffmpeg-1 CPU / cores); each
# role's CPU (user + system) as a fraction of ffmpeg-1's; then PSNR and size
# of the last round's outputs (both decoded to raw frames, so that frame n
# is paired with frame n) against ffmpeg-1's; each output's size against
# the rate asked for; size and PSNR against ffmpeg's two-pass encode,
# which reaches that rate where its one pass may not; and, where ffmpeg-1
# misses the asked rate by more than 3 %, one more pipeline run asked for
# the rate ffmpeg-1 reached, compared with ffmpeg-1 at about equal size.
#
# Clips, both made with ffmpeg's lavfi sources, whole groups only (no
# repeated frames):
#   generated  testsrc2 at 25 fps, as scripts/demo makes;
#   real       noisy, detailed and moving at 30 fps: a pan over a Mandelbrot
#              picture with a moving Game of Life overlay and temporal grain.
#
# Environment knobs (defaults in brackets):
#   BENCH_ROUNDS   rounds of the three runs per clip [3]
#   BENCH_GROUPS   groups per clip [17 -> 253 frames]
#   BENCH_CLIPS    clips to run, comma-separated [generated,real]
#   BENCH_BITRATE  bits per second [6000000]
#   BENCH_SIZE     picture size of both clips [1280x720]
#   BENCH_NODES    nodes [2]
#   BENCH_ACCOUNT  cgroup or rusage; cgroup falls back to rusage when no
#                  cgroup can be made [cgroup]
#   BENCH_KEEP     a directory to keep the clips, outputs and logs in
set -euo pipefail

. "$(dirname "$0")/../scripts/lib.sh"

build_dir=${1:-build}
bin=$(realpath "$build_dir/bin")
for program in strovan mpeg2encode vek-feeder vek-sink; do
  [[ -x $bin/$program ]] || { echo "no $program in $bin; build first" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }

rounds=${BENCH_ROUNDS:-3}
groups=${BENCH_GROUPS:-17}
clips=${BENCH_CLIPS:-generated,real}
bitrate=${BENCH_BITRATE:-6000000}
nodes=${BENCH_NODES:-2}
account=${BENCH_ACCOUNT:-cgroup}
keep=${BENCH_KEEP:-}
N=15 M=3
size=${BENCH_SIZE:-1280x720}
[[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "BENCH_SIZE: WIDTHxHEIGHT, not $size" >&2; exit 1; }
width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
((width % 2 == 0 && height % 2 == 0 && width >= 320 && height >= 240)) ||
  { echo "BENCH_SIZE: even, at least 320x240" >&2; exit 1; }
# Group g ends at frame (g+1)*N-M, so whole groups hold this many frames.
frames=$((groups * N - M + 1))
cores=$(nproc)
# The CPUs this benchmark may run on, for the pinned baseline runs.
mapfile -t cpu_ids < <(allowed_cpus)
threads=$((cores / nodes))
((threads >= 1)) || threads=1
tick=$(getconf CLK_TCK)

if [[ -n $keep ]]; then
  mkdir -p "$keep"
  root=$(cd "$keep" && pwd)
  pids=()
else
  scratch_root cpu_bench
fi

# --- accounting -------------------------------------------------------------
# cg_base is the benchmark's own cgroup, or empty when only rusage counts.
cg_base='' cg_kind=none
if [[ $account == cgroup ]]; then
  accounting_cgroup cpu_bench
  [[ -n $cg_base ]] || cg_kind=none
fi

# node_pids[k]: launcher k; ds_pids[k]: its data service, while they run.
node_pids=() ds_pids=()
cleanup() {
  local pid
  for pid in "${node_pids[@]}" "${ds_pids[@]}" "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # Cgroups go once their processes have; the deepest first.
  if [[ -n $cg_base && -d $cg_base ]]; then
    for _ in 1 2 3 4 5; do
      find "$cg_base" -depth -type d -exec rmdir {} + 2>/dev/null && break
      sleep 0.2
    done
  fi
  [[ -n $keep ]] || rm -rf "$root"
}
trap cleanup EXIT

# cg_make NAME: makes the cgroup NAME (with its parents) under ours.
cg_make() { [[ -z $cg_base ]] || mkdir -p "$cg_base/$1"; }

# cg_enter NAME PID: moves process PID, all its threads, into cgroup NAME.
cg_enter() { [[ -z $cg_base ]] || echo "$2" >"$cg_base/$1/cgroup.procs"; }

# cg_read NAME: "total user system" CPU of cgroup NAME so far, in ns. The
# total is exact; user and system are sampled at the clock tick, so only
# their proportion is used.
cg_read() {
  local dir=$cg_base/$1
  if [[ $cg_kind == v1 ]]; then
    echo "$(<"$dir/cpuacct.usage") $(<"$dir/cpuacct.usage_user") $(<"$dir/cpuacct.usage_sys")"
  else
    awk '$1 == "usage_usec" { t = $2 } $1 == "user_usec" { u = $2 } $1 == "system_usec" { s = $2 }
         END { printf "%d %d %d\n", t * 1000, u * 1000, s * 1000 }' "$dir/cpu.stat"
  fi
}

# cg_delta BEFORE AFTER: "user system" seconds between two cg_read results,
# the exact total split in the sampled proportion.
cg_delta() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    t = y[1] - x[1]; u = y[2] - x[2]; s = y[3] - x[3]
    f = (u + s > 0) ? u / (u + s) : 0.5
    printf "%.6f %.6f\n", t * f / 1e9, t * (1 - f) / 1e9
  }'
}

# proc_read PID: "utime stime cutime cstime" of a live process, in seconds:
# its own CPU and that of the children it has reaped.
proc_read() {
  # The fields after the command name, which is in parentheses.
  awk -v hz="$tick" '{ sub(/.*\) /, ""); printf "%.2f %.2f %.2f %.2f\n", $12 / hz, $13 / hz, $14 / hz, $15 / hz }' \
    "/proc/$1/stat"
}

# accounted CGROUP TIMES_FILE COMMAND...: runs COMMAND in cgroup CGROUP and
# writes "user system", the seconds getrusage counts for it, to TIMES_FILE.
accounted() {
  local cg=$1 out=$2
  shift 2
  (
    cg_enter "$cg" "$BASHPID"
    status=0
    "$@" || status=$?
    # The second line of `times`: the children's user and system time. Not
    # through a pipe: `times` would run in a process with no children.
    times >"$out"
    awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); printf "%.6f ", p[1] * 60 + p[2] } print "" }' \
      "$out" >"$out.tmp" && mv "$out.tmp" "$out"
    exit "$status"
  )
}

# add "U S" "U S" ...: their sum; sub "U S" "U S": the difference.
add() { printf '%s\n' "$@" | awk '{ u += $1; s += $2 } END { printf "%.6f %.6f\n", u, s }'; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.6f %.6f\n", x[1] - y[1], x[2] - y[2] }'; }
total() { awk -v a="$1" 'BEGIN { split(a, x, " "); printf "%.6f\n", x[1] + x[2] }'; }

# --- clips ------------------------------------------------------------------
# make_clip NAME PATH: writes clip NAME as YUV4MPEG2 and prints its rate.
make_clip() {
  local graph rate
  case $1 in
    generated)
      rate=25
      graph="testsrc2=size=${width}x${height}:rate=$rate,format=yuv420p" ;;
    real)
      # A camera panning over a detailed scene: one Mandelbrot picture
      # twice the clip's size, rendered once, cropped along a moving path,
      # with a Game of Life pattern moving across it and temporal grain.
      rate=30
      graph="mandelbrot=size=$((2 * width))x$((2 * height)):rate=$rate:maxiter=256:start_scale=0.6:end_scale=0.6,"
      graph+="trim=end_frame=1,loop=loop=-1:size=1,setpts=N/$rate/TB,"
      graph+="crop=$width:$height:x='$((width / 2))+$((width / 2 - 40))*sin(2*PI*t/7)':y='$((height / 2))+$((height / 2 - 20))*sin(2*PI*t/5)',"
      graph+="format=yuv420p[bg];"
      graph+="life=size=320x180:rate=$rate:seed=1:mold=10:ratio=0.3:death_color=#302010:life_color=#d0c0a0,"
      graph+="scale=480:270:flags=neighbor,format=yuv420p[fg];"
      graph+="[bg][fg]overlay=x='mod(t*150,800)':y='200+100*sin(t)',"
      graph+="noise=alls=8:allf=t+u,format=yuv420p" ;;
    *) echo "unknown clip $1 (generated or real)" >&2; return 1 ;;
  esac
  ffmpeg -hide_banner -nostdin -loglevel error -y -filter_complex "$graph" \
         -frames:v "$frames" -f yuv4mpegpipe "$2"
  echo "$rate"
}

# --- the runs ---------------------------------------------------------------
ffmpeg_args() {
  echo -c:v mpeg2video -b:v "$bitrate" -g "$N" -bf $((M - 1)) -flags +cgop \
       -sc_threshold 1000000000 -f mpeg2video
}

# run_ffmpeg NAME THREADS_ARGS CLIP OUTPUT [CPU]: one ffmpeg encode, on CPU
# alone when given; prints "wall cpu-user cpu-system".
run_ffmpeg() {
  local name=$1 threads_args=$2 clip=$3 output=$4 start end before after cpu
  local -a args pin=()
  [[ -z ${5:-} ]] || pin=(taskset -c "$5")
  read -r -a args <<<"$threads_args $(ffmpeg_args)"
  cg_make "$name"
  [[ -z $cg_base ]] || before=$(cg_read "$name")
  start=$(now)
  accounted "$name" "$root/$name.times" "${pin[@]}" \
    ffmpeg -hide_banner -nostdin -loglevel error -y -i "$clip" "${args[@]}" "$output"
  end=$(now)
  if [[ -n $cg_base ]]; then
    after=$(cg_read "$name")
    cpu=$(cg_delta "$before" "$after")
  else
    cpu=$(<"$root/$name.times")
  fi
  echo "$(calc "$end - $start") $cpu"
}

# run_pipeline DIR CLIP RATE: one pipeline run in DIR; sets wall and the
# "user system" figures feeder, sink, launchers, data, encoders, whole
# (cgroup or rusage, as counted) and rusage_whole.
run_pipeline() {
  local dir=$1 clip=$2 rate=$3 k
  rm -rf "$dir"
  mkdir -p "$dir"
  local -a ports
  read -r -a ports <<<"$(free_ports $((2 + 3 * nodes)))"
  local mux_port=${ports[0]} ack_port=${ports[1]}
  local -a node_args=()
  node_pids=() ds_pids=()
  for ((k = 1; k <= nodes; k++)); do
    local home=$dir/node$k/home work=$dir/node$k/work
    local cmd=${ports[$((3 * k - 1))]} data_port=${ports[$((3 * k))]} query=${ports[$((3 * k + 1))]}
    mkdir -p "$home/vekenc" "$work"
    ln -s "$bin/mpeg2encode" "$home/vekenc/mpeg2encode"
    printf 'localhost 7000\nlocalhost 7001\nlocalhost 7002\nlocalhost %s %s %s\n127.0.0.1 7003 %s\n127.0.0.1 %s 7004\n' \
           "$cmd" "$data_port" "$query" "$ack_port" "$mux_port" >"$home/Zandry.conf"
    printf 'cpu benchmark, %dx%d at %s fps\n%d N\n%d M\n%d width\n%d height\n%s rate\n%d bit rate\n%d encoder threads\n' \
           "$width" "$height" "$rate" "$N" "$M" "$width" "$height" "$rate" "$bitrate" "$threads" >"$work/MnN.par"
    cg_make "pipeline/node$k/launcher"
    cg_make "pipeline/node$k/data"
    (cg_enter "pipeline/node$k/launcher" "$BASHPID"
     cd "$work" && VEKHOMEDIR=$home exec "$bin/strovan" >"$dir/node$k/strovan.out" 2>"$dir/node$k/strovan.err") &
    node_pids[k]=$!
    node_args+=(--node "127.0.0.1:$data_port:$cmd")
  done
  for ((k = 1; k <= nodes; k++)); do
    local work=$dir/node$k/work
    if ! wait_listening "${ports[$((3 * k - 1))]}" || ! wait_listening "${ports[$((3 * k))]}"; then
      cat "$dir/node$k/strovan.err" >&2
      return 1
    fi
    local _
    for _ in $(seq 500); do [[ -s $work/PidStrovanSub ]] && break; sleep 0.01; done
    [[ -s $work/PidStrovanSub ]] || { echo "node $k wrote no PidStrovanSub" >&2; return 1; }
    ds_pids[k]=$(<"$work/PidStrovanSub")
    cg_enter "pipeline/node$k/data" "${ds_pids[k]}"
  done
  cg_make pipeline/sink
  cg_make pipeline/feeder
  accounted pipeline/sink "$dir/sink.times" \
    "$bin/vek-sink" --output "$dir/output.m2v" --mux-port "$mux_port" --ack-port "$ack_port" \
                    --expect "$groups" --timeout 120 2>"$dir/sink.log" &
  local sink_pid=$!
  pids+=("$sink_pid")
  wait_listening "$mux_port" || return 1

  snapshot before
  local start status=0
  start=$(now)
  accounted pipeline/feeder "$dir/feeder.times" \
    "$bin/vek-feeder" --par "$dir/node1/work/MnN.par" "${node_args[@]}" "$clip" 2>"$dir/feeder.log" ||
    { echo "vek-feeder failed:" >&2; tail -n 5 "$dir/feeder.log" >&2; return 1; }
  wait "$sink_pid" || status=$?
  wall=$(calc "$(now) - $start")
  # A launcher removes a group's planes after delivering it: that work is
  # part of the run, so the counters are read once every plane has gone.
  local _
  for _ in $(seq 1000); do
    compgen -G "$dir/node*/work/mid*" >/dev/null || break
    sleep 0.01
  done
  snapshot after
  pids=()
  ((status == 0)) || { echo "vek-sink failed:" >&2; tail -n 5 "$dir/sink.log" >&2; return 1; }

  for ((k = 1; k <= nodes; k++)); do
    kill -TERM "${node_pids[k]}"
    wait "${node_pids[k]}" || { echo "node $k did not stop with status 0" >&2; return 1; }
  done
  node_pids=() ds_pids=()

  # Per process: "utime stime cutime cstime" deltas of launcher k and data
  # service k.
  local -a own=() reaped=() ds=()
  for ((k = 1; k <= nodes; k++)); do
    local d
    d=$(awk -v a="${proc_before["l$k"]}" -v b="${proc_after["l$k"]}" 'BEGIN {
          split(a, x, " "); split(b, y, " ")
          printf "%.2f %.2f %.2f %.2f\n", y[1] - x[1], y[2] - x[2], y[3] - x[3], y[4] - x[4] }')
    own+=("$(cut -d' ' -f1,2 <<<"$d")")
    reaped+=("$(cut -d' ' -f3,4 <<<"$d")")
    ds+=("$(sub "$(cut -d' ' -f1,2 <<<"${proc_after["d$k"]}")" "$(cut -d' ' -f1,2 <<<"${proc_before["d$k"]}")")")
  done
  launchers=$(add "${own[@]}")
  local ru_feeder ru_sink ru_data ru_encoders
  ru_feeder=$(<"$dir/feeder.times") ru_sink=$(<"$dir/sink.times")
  ru_data=$(add "${ds[@]}") ru_encoders=$(add "${reaped[@]}")
  rusage_whole=$(add "$ru_feeder" "$ru_sink" "$ru_data" "$ru_encoders" "$launchers")
  if [[ -n $cg_base ]]; then
    delta() { cg_delta "${cg_before[$1]}" "${cg_after[$1]}"; }
    feeder=$(delta pipeline/feeder) sink=$(delta pipeline/sink) whole=$(delta pipeline)
    local -a dd=() ee=()
    for ((k = 1; k <= nodes; k++)); do
      dd+=("$(delta "pipeline/node$k/data")")
      ee+=("$(sub "$(delta "pipeline/node$k/launcher")" "${own[k - 1]}")")
    done
    data=$(add "${dd[@]}") encoders=$(add "${ee[@]}")
  else
    feeder=$ru_feeder sink=$ru_sink data=$ru_data encoders=$ru_encoders whole=$rusage_whole
  fi
  # Both ways, user and system seconds, for a look at the details.
  {
    echo "role           counted         rusage"
    for name in feeder sink data launchers encoders whole; do
      local ru=ru_$name
      [[ $name == launchers ]] && ru=launchers
      [[ $name == whole ]] && ru=rusage_whole
      printf '%-14s %-15s %s\n' "$name" "${!name}" "${!ru}"
    done
  } >"$dir/accounting.txt"
}

# snapshot before|after: reads the counters of the pipeline's cgroups into
# cg_before or cg_after, and those of the launchers ("l<k>") and data
# services ("d<k>") into proc_before or proc_after.
declare -A cg_before=() cg_after=() proc_before=() proc_after=()
snapshot() {
  local -n cg=cg_$1 pr=proc_$1
  local names=(pipeline pipeline/sink pipeline/feeder) name k
  for ((k = 1; k <= nodes; k++)); do names+=("pipeline/node$k/launcher" "pipeline/node$k/data"); done
  if [[ -n $cg_base ]]; then
    for name in "${names[@]}"; do cg["$name"]=$(cg_read "$name"); done
  fi
  for ((k = 1; k <= nodes; k++)); do
    pr["l$k"]=$(proc_read "${node_pids[k]}")
    pr["d$k"]=$(proc_read "${ds_pids[k]}")
  done
}

# --- PSNR and frame counts --------------------------------------------------
count_frames() {
  ffprobe -v error -count_frames -select_streams v:0 \
          -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$1"
}

# psnr ENCODED CLIP RATE: average PSNR of ENCODED against CLIP. ENCODED is
# decoded to raw frames first; raw frames and the clip's are both numbered
# from 0 at the same rate, so the filter pairs frame n with frame n.
psnr() {
  ffmpeg -hide_banner -nostdin -loglevel error -i "$1" -f rawvideo -pix_fmt yuv420p - |
    ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt yuv420p -s "${width}x${height}" -r "$3" -i - \
           -i "$2" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}

# --- the figures ------------------------------------------------------------
# stat_line VALUES...: "median (min..max)".
stat_line() {
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -g)
  printf '%.2f (%.2f..%.2f)' "$(median "$@")" "$(head -n 1 <<<"$sorted")" "$(tail -n 1 <<<"$sorted")"
}
verdict() { if (($(calc "$1"))); then echo ok; else echo MISSED; fi; }

echo "$nodes nodes on $cores cores, encoder threads $threads per node;" \
     "N=$N M=$M, $bitrate bit/s, $groups groups = $frames frames of ${width}x${height}"
echo "accounting: $(case $cg_kind in v1) echo cgroup v1 cpuacct;; v2) echo cgroup v2 cpu.stat;; *) echo rusage;; esac)" \
     "+ /proc/<pid>/stat; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
IFS=, read -r -a clip_list <<<"$clips"
for clip_name in "${clip_list[@]}"; do
  clip=$root/$clip_name.y4m
  rate=$(make_clip "$clip_name" "$clip")
  # Ratios are taken round by round, against the ffmpeg runs next to the
  # pipeline run, then their median is printed.
  r_cpu=() r_wall=() r_dwall=() r_enc=() f1_cpu=() p_cpu=() p_wall=() fd_cpu=() r_check=()
  declare -A parts=() pinned=()
  for ((round = 1; round <= rounds; round++)); do
    run_pipeline "$root/$clip_name/pipeline" "$clip" "$rate" || { failed=1; break; }
    # The baseline: the mean of one run on each CPU.
    f1_wall=0 f1_u=0 f1_s=0
    for cpu_id in "${cpu_ids[@]}"; do
      read -r w u s <<<"$(run_ffmpeg ffmpeg1 "-threads 1" "$clip" "$root/$clip_name/ffmpeg1.m2v" "$cpu_id")"
      f1_wall=$(calc "$f1_wall + $w / ${#cpu_ids[@]}") f1_u=$(calc "$f1_u + $u / ${#cpu_ids[@]}")
      f1_s=$(calc "$f1_s + $s / ${#cpu_ids[@]}")
      pinned[$cpu_id]+=" $(calc "$u + $s")"
    done
    read -r fd_wall fd_u fd_s <<<"$(run_ffmpeg ffmpegdefault "" "$clip" "$root/$clip_name/ffmpegdefault.m2v")"
    f1=$(calc "$f1_u + $f1_s") fd=$(calc "$fd_u + $fd_s") p=$(total "$whole")
    p_cpu+=("$p") p_wall+=("$wall") f1_cpu+=("$f1") fd_cpu+=("$fd")
    r_cpu+=("$(calc "$p / $f1")")
    r_wall+=("$(calc "$wall / ($f1 / $cores)")")
    r_dwall+=("$(calc "$fd_wall / ($f1 / $cores)")")
    r_enc+=("$(calc "$(total "$encoders") / $f1")")
    r_check+=("$(calc "$(total "$rusage_whole") / $p")")
    parts[ffmpeg-1.u]+=" $(calc "$f1_u / $f1")"
    parts[ffmpeg-1.s]+=" $(calc "$f1_s / $f1")"
    accounted_parts=$(add "$feeder" "$data" "$launchers" "$encoders" "$sink")
    rest=$(sub "$whole" "$accounted_parts")
    for part in feeder data launchers encoders sink rest; do
      read -r u s <<<"${!part}"
      parts[$part.u]+=" $(calc "$u / $f1")"
      parts[$part.s]+=" $(calc "$s / $f1")"
    done
    printf '%s round %d: pipeline %.2f s CPU, %.2f s wall | ffmpeg-1 %.2f s CPU, %.2f s wall | ffmpeg-default %.2f s CPU, %.2f s wall\n' \
      "$clip_name" "$round" "$p" "$wall" "$f1" "$f1_wall" "$fd" "$fd_wall"
  done
  ((failed == 0)) || break

  out=$root/$clip_name/pipeline/output.m2v ref=$root/$clip_name/ffmpeg1.m2v
  out_frames=$(count_frames "$out") ref_frames=$(count_frames "$ref")
  out_psnr=$(psnr "$out" "$clip" "$rate") ref_psnr=$(psnr "$ref" "$clip" "$rate")
  out_size=$(stat -c %s "$out") ref_size=$(stat -c %s "$ref")
  [[ $out_frames == "$frames" && $ref_frames == "$frames" ]] || failed=1

  c=$clip_name
  echo
  echo "$c: ${width}x${height} at $rate fps, $frames frames; median of $rounds rounds (min..max)"
  printf '%s: seconds of CPU    pipeline %s, ffmpeg-1 %s, ffmpeg-default %s\n' "$c" \
    "$(stat_line "${p_cpu[@]}")" "$(stat_line "${f1_cpu[@]}")" "$(stat_line "${fd_cpu[@]}")"
  printf '%s: pipeline wall     %s s\n' "$c" "$(stat_line "${p_wall[@]}")"
  line="$c: ffmpeg-1 CPU on each CPU:"
  for cpu_id in "${cpu_ids[@]}"; do
    read -r -a v <<<"${pinned[$cpu_id]}"
    line+=" cpu$cpu_id $(stat_line "${v[@]}") s"
  done
  echo "$line"
  cpu_ratio=$(median "${r_cpu[@]}") wall_ratio=$(median "${r_wall[@]}")
  printf '%s: pipeline CPU / ffmpeg-1 CPU: %s (goal <= 1.15) %s\n' "$c" \
    "$(stat_line "${r_cpu[@]}")" "$(verdict "$cpu_ratio <= 1.15")"
  printf '%s: pipeline wall / (ffmpeg-1 CPU / %d cores): %s (goal <= 1.25) %s\n' "$c" "$cores" \
    "$(stat_line "${r_wall[@]}")" "$(verdict "$wall_ratio <= 1.25")"
  printf '%s: ffmpeg-default wall / (ffmpeg-1 CPU / %d cores): %s\n' "$c" "$cores" "$(stat_line "${r_dwall[@]}")"
  printf '%s: where the CPU went, as a fraction of ffmpeg-1 CPU: all (user + system)\n' "$c"
  for part in feeder data launchers encoders sink rest ffmpeg-1; do
    read -r -a us <<<"${parts[$part.u]}"
    read -r -a ss <<<"${parts[$part.s]}"
    alls=()
    for i in "${!us[@]}"; do alls+=("$(calc "${us[i]} + ${ss[i]}")"); done
    case $part in
      data) label="data services" ;;
      rest) label="not in a role" ;;
      ffmpeg-1) label="(ffmpeg-1)" ;;
      *) label=$part ;;
    esac
    printf '%s:   %-14s %.3f (%.3f + %.3f)\n' "$c" "$label" \
      "$(median "${alls[@]}")" "$(median "${us[@]}")" "$(median "${ss[@]}")"
  done
  printf '%s: encoders CPU / ffmpeg-1 CPU: %s\n' "$c" "$(stat_line "${r_enc[@]}")"
  dpsnr=$(calc "$out_psnr - $ref_psnr") size_ratio=$(calc "$out_size / $ref_size")
  printf '%s: PSNR pipeline %.2f dB, ffmpeg-1 %.2f dB: %+.2f dB (goal >= -0.2) %s\n' "$c" \
    "$out_psnr" "$ref_psnr" "$dpsnr" "$(verdict "$dpsnr >= -0.2")"
  printf '%s: size pipeline / ffmpeg-1: %.3f (%d / %d bytes; goal <= 1.03) %s\n' "$c" \
    "$size_ratio" "$out_size" "$ref_size" "$(verdict "$size_ratio <= 1.03")"
  # ffmpeg's one pass may miss the rate it was asked for (it does on the
  # real clip); its two passes reach it. Against those, sizes are equal
  # and PSNR says who codes better at the same rate.
  # (Its second pass refuses rates far below what the clip needs.)
  two=$root/$clip_name/ffmpeg2pass.m2v
  read -r -a args <<<"$(ffmpeg_args)"
  two_ok=1
  for pass in 1 2; do
    target=/dev/null
    [[ $pass == 2 ]] && target=$two
    ffmpeg -hide_banner -nostdin -loglevel error -y -i "$clip" -threads 1 "${args[@]}" \
           -pass "$pass" -passlogfile "$root/$clip_name/passlog" "$target" || { two_ok=0; break; }
  done
  asked=$(calc "$bitrate * $frames / $rate / 8")
  printf '%s: size / the rate asked for: pipeline %.3f, ffmpeg-1 %.3f\n' "$c" \
    "$(calc "$out_size / $asked")" "$(calc "$ref_size / $asked")"
  if ((two_ok)); then
    two_psnr=$(psnr "$two" "$clip" "$rate") two_size=$(stat -c %s "$two")
    printf '%s: against ffmpeg two-pass at the same rate: size %.3f (%.3f of the rate), PSNR %.2f vs %.2f dB: %+.2f dB\n' \
      "$c" "$(calc "$out_size / $two_size")" "$(calc "$two_size / $asked")" "$out_psnr" "$two_psnr" \
      "$(calc "$out_psnr - $two_psnr")"
  else
    printf '%s: ffmpeg two-pass failed at this rate\n' "$c"
  fi
  # Where ffmpeg-1 misses the asked rate, its size is no yardstick at that
  # rate: asked for the rate ffmpeg-1 reached, the pipeline codes about
  # ffmpeg-1's bytes, and PSNR says whether it keeps its quality there.
  if (($(calc "$ref_size < 0.97 * $asked || $ref_size > 1.03 * $asked"))); then
    asked_bitrate=$bitrate
    bitrate=$(awk -v s="$ref_size" -v r="$rate" -v f="$frames" 'BEGIN { printf "%d", s * 8 * r / f }')
    run_pipeline "$root/$clip_name/matched" "$clip" "$rate" || failed=1
    bitrate=$asked_bitrate
    matched=$root/$clip_name/matched/output.m2v
    if [[ -s $matched ]]; then
      m_psnr=$(psnr "$matched" "$clip" "$rate") m_size=$(stat -c %s "$matched")
      m_ratio=$(calc "$m_size / $ref_size") m_dpsnr=$(calc "$m_psnr - $ref_psnr")
      printf '%s: asked for ffmpeg-1'"'"'s own rate: size %.3f, PSNR %.2f vs %.2f dB: %+.2f dB (goal >= -0.2 at <= 1.03) %s\n' \
        "$c" "$m_ratio" "$m_psnr" "$ref_psnr" "$m_dpsnr" "$(verdict "$m_dpsnr >= -0.2 && $m_ratio <= 1.03")"
    fi
  fi
  printf '%s: frames decoded: pipeline %s, ffmpeg-1 %s, clip %d %s\n' "$c" "$out_frames" \
    "$ref_frames" "$frames" "$(verdict "$out_frames == $frames && $ref_frames == $frames")"
  if [[ -n $cg_base ]]; then
    printf '%s: check: per-process rusage / cgroup total: %s\n' "$c" "$(stat_line "${r_check[@]}")"
  fi
  unset parts
  [[ -n $keep ]] || rm -f "$clip"
done
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
