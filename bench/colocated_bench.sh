#!/usr/bin/env bash
# What sharing one machine costs the nodes' encoders, without the farm:
# K encoders at once, each with a CPU quota of its own and its own copy of
# the planes, as K nodes on one machine encode; no network, no control
# center. Every encoder codes the same groups, so with nothing shared
# each would take as long as one alone.
#
# Usage: bench/colocated_bench.sh [BUILD_DIR]          (needs root; default: build)
#
# Makes a 1280x720 clip of testsrc2 with temporal noise (the farm
# benchmark's kind), splits it into plane files and copies them into one
# directory per encoder in /dev/shm (else $TMPDIR). Each encoder runs the
# groups one after another as a launcher does (mpeg2encode with its warm
# encoder, one thread), in a cgroup v1 cpu + cpuacct pair with the quota
# BENCH_SHARE cores. The counts run in turns, BENCH_ROUNDS times. Prints,
# for each K, the median CPU seconds per encoder and wall, and round by
# round against K=1: the CPU of the same groups (growth) and the wall
# (K=1 wall / K wall, the efficiency the encoders alone allow at K).
#
# Environment knobs (defaults in brackets):
#   BENCH_COUNTS   encoder counts ["1 4 8"]
#   BENCH_SHARE    CPU quota of each, in cores [0.2]
#   BENCH_GROUPS   groups each encoder codes [8]
#   BENCH_ROUNDS   rounds [3]
set -euo pipefail

. "$(dirname "$0")/../scripts/lib.sh"

build_dir=${1:-build}
encoder=$(realpath "$build_dir/bin/mpeg2encode")
[[ -x $encoder ]] || { echo "no encoder at $encoder; build first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "colocated_bench: needs root (cgroup CPU quotas)" >&2; exit 1; }
cpu_root=/sys/fs/cgroup/cpu acct_root=/sys/fs/cgroup/cpuacct
[[ -f $cpu_root/cpu.cfs_quota_us && -f $acct_root/cpuacct.usage ]] ||
  { echo "colocated_bench: needs the cgroup v1 cpu and cpuacct controllers" >&2; exit 1; }

counts=${BENCH_COUNTS:-1 4 8}
share=${BENCH_SHARE:-0.2}
groups=${BENCH_GROUPS:-8}
rounds=${BENCH_ROUNDS:-3}
n=15 m=3 width=1280 height=720 rate=25
frames=$((groups * n - m + 1))
period_us=100000
quota_us=$(awk -v s="$share" -v p="$period_us" 'BEGIN { printf "%d", s * p }')
most=$(printf '%s\n' $counts | sort -n | tail -n 1)

scratch=/dev/shm
[[ -d $scratch && -w $scratch ]] || scratch=${TMPDIR:-/tmp}
work=$(mktemp -d "$scratch/colocated_bench.XXXXXX")
cg=colocated_bench.$$
cleanup() {
  for c in "$cpu_root" "$acct_root"; do
    for f in "$c/$cg"/*/cgroup.procs; do
      [[ -f $f ]] && xargs -r kill -KILL <"$f" 2>/dev/null
    done
  done
  for _ in 1 2 3 4 5; do
    find "$cpu_root/$cg" "$acct_root/$cg" -depth -type d -exec rmdir {} + 2>/dev/null && break
    sleep 0.2
  done
  rm -rf "$work"
}
trap cleanup EXIT

ff() { ffmpeg -hide_banner -nostdin -loglevel error "$@"; }
mkdir "$work/planes"
ff -f lavfi -i "testsrc2=size=${width}x${height}:rate=$rate,noise=alls=12:allf=t,format=yuv420p,trim=end_frame=$frames" \
   -filter_complex "extractplanes=y+u+v[y][u][v]" \
   -map "[y]" -f image2 -c:v rawvideo -start_number 0 "$work/planes/mid%d.Y" \
   -map "[u]" -f image2 -c:v rawvideo -start_number 0 "$work/planes/mid%d.U" \
   -map "[v]" -f image2 -c:v rawvideo -start_number 0 "$work/planes/mid%d.V"
printf 'colocated bench\n%d\n%d\n%d\n%d\n%d\n6000000\n1\n' "$n" "$m" "$width" "$height" "$rate" \
  >"$work/planes/MnN.par"
# A copy each, as separate hosts have: shared pages would spare the caches.
for k in $(seq 1 "$most"); do
  cp -r "$work/planes" "$work/enc$k"
  for c in "$cpu_root" "$acct_root"; do mkdir -p "$c/$cg/enc$k"; done
  echo "$period_us" >"$cpu_root/$cg/enc$k/cpu.cfs_period_us"
  echo "$quota_us" >"$cpu_root/$cg/enc$k/cpu.cfs_quota_us"
done
rm -rf "$work/planes"

# run_count K: K encoders at once; prints "wall cpu-per-encoder" in s.
run_count() {
  local k=$1 i start end total=0
  for i in $(seq 1 "$k"); do echo 0 >"$acct_root/$cg/enc$i/cpuacct.usage"; done
  start=$(now)
  for i in $(seq 1 "$k"); do
    (
      echo "$BASHPID" >"$cpu_root/$cg/enc$i/cgroup.procs"
      echo "$BASHPID" >"$acct_root/$cg/enc$i/cgroup.procs"
      cd "$work/enc$i"
      for ((g = 0; g < groups; g++)); do
        "$encoder" MnN.par "$(printf 'm%03d.m2v' "$g")" 1 "$g" >/dev/null
      done
    ) &
  done
  wait
  end=$(now)
  # The warm encoders outlive their last group: stop them, then count.
  for i in $(seq 1 "$k"); do
    xargs -r kill -TERM <"$cpu_root/$cg/enc$i/cgroup.procs" 2>/dev/null || true
  done
  for _ in $(seq 100); do
    local left=""
    for i in $(seq 1 "$k"); do left+=$(cat "$cpu_root/$cg/enc$i/cgroup.procs"); done
    [[ -z $left ]] && break
    sleep 0.05
  done
  for i in $(seq 1 "$k"); do total=$((total + $(cat "$acct_root/$cg/enc$i/cpuacct.usage"))); done
  echo "$(calc "$end - $start") $(calc "$total / $k / 1e9")"
}

declare -A walls=() cpus=() growth=() effic=()
for ((round = 1; round <= rounds; round++)); do
  base_wall='' base_cpu=''
  for k in $counts; do
    read -r wall cpu <<<"$(run_count "$k")"
    walls[$k]+="$wall " cpus[$k]+="$cpu "
    echo "round $round: K=$k wall $(printf '%.2f' "$wall") s, CPU per encoder $(printf '%.3f' "$cpu") s" >&2
    if [[ $k -eq 1 ]]; then
      base_wall=$wall base_cpu=$cpu
    elif [[ -n $base_wall ]]; then
      growth[$k]+="$(calc "$cpu / $base_cpu") " effic[$k]+="$(calc "$base_wall / $wall") "
    fi
  done
done

spread() {
  local -a v
  read -r -a v <<<"$1"
  printf '%.3f [%.3f-%.3f]' "$(median "${v[@]}")" \
    "$(printf '%s\n' "${v[@]}" | sort -g | head -n 1)" "$(printf '%s\n' "${v[@]}" | sort -g | tail -n 1)"
}
echo "encoders alone: $groups groups of ${width}x${height} each (N=$n M=$m), $share cores each," \
     "$rounds rounds on $(nproc) cores; medians [min-max]"
for k in $counts; do
  line="K=$k: wall $(spread "${walls[$k]}") s, CPU per encoder $(spread "${cpus[$k]}") s"
  if [[ -n ${growth[$k]:-} ]]; then
    line+="; against K=1: CPU of the same groups $(spread "${growth[$k]}")x,"
    line+=" efficiency the encoders alone allow $(spread "${effic[$k]}")"
  fi
  echo "$line"
done
