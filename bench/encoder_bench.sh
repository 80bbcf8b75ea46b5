#!/usr/bin/env bash
# Benchmarks mpeg2encode against one ffmpeg run over the same frames.
#
# Usage: bench/encoder_bench.sh [BUILD_DIR]        (default: build)
#
# Makes a 1280x720 clip with ffmpeg's lavfi sources, splits it into the
# plane files the encoder reads, encodes it group by group (N=15, M=3) as
# the launcher would (one process per group, sequentially), and encodes the
# same frames with the ffmpeg program in one run with the same settings
# (mpeg2video, bit rate, GOP size 15, 2 B-frames, closed GOPs, default
# threading). Prints throughput, PSNR (frame n against frame n of the
# source, by vek-compare, with the lowest frame beside the average) and
# sizes. Then the same for an interlaced clip: 720x576 at 25 fps, top field
# first, woven from a 50 fps source, coded by both with interlaced DCT and
# motion estimation (MnN.par line 10; ffmpeg -flags +ildct+ilme -top 1);
# its lines begin with "interlaced:".
#
# Environment knobs (defaults in brackets):
#   BENCH_SOURCE   lavfi source graph [mandelbrot=size=1280x720:rate=25]
#   BENCH_INTERLACED_SOURCE  the interlaced clip's graph, at twice its rate
#                  [mandelbrot=size=720x576:rate=50,tinterlace=interleave_top]
#   BENCH_GROUPS   number of groups to encode [11 -> 163 frames]
#   BENCH_BITRATE  bits per second [6000000]
#   BENCH_REPEAT   timed runs per encoder, the fastest counts [3]
set -euo pipefail

. "$(dirname "$0")/../scripts/lib.sh"

build_dir=${1:-build}
encoder=$(realpath "$build_dir/bin/mpeg2encode")
compare=$(realpath "$build_dir/bin/vek-compare")
[[ -x $encoder ]] || { echo "no encoder at $encoder; build first" >&2; exit 1; }
[[ -x $compare ]] || { echo "no vek-compare at $compare; build first" >&2; exit 1; }

groups=${BENCH_GROUPS:-11}
bitrate=${BENCH_BITRATE:-6000000}
repeat=${BENCH_REPEAT:-3}
n=15 m=3
# Group g ends at frame (g+1)*N-M, so whole groups hold this many frames.
frames=$((groups * n - m + 1))

work=$(mktemp -d "${TMPDIR:-/tmp}/encoder_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -nostdin -loglevel error "$@"; }
smaller() { [[ -z $2 ]] || (($(calc "$1 < $2"))); }
verdict() { if (($(calc "$1"))); then echo ok; else echo MISSED; fi; }
count() {
  ffprobe -v error -count_frames -select_streams v:0 \
          -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$1"
}
figure() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# bench_case PREFIX GRAPH WIDTH HEIGHT FIELD_ORDER: one comparison. PREFIX
# begins each figure's line; FIELD_ORDER is MnN.par's line 10 (0
# progressive, 1 top field first).
bench_case() {
  local prefix=$1 source_graph=$2 width=$3 height=$4 field_order=$5
  local rate=25 dir=$work/$width-$field_order
  mkdir -p "$dir"
  cd "$dir"
  local ffmpeg_flags=()
  [[ $field_order == 0 ]] || ffmpeg_flags=(-flags +ildct+ilme -top 1)

  echo "${prefix}source: $source_graph, $frames frames ${width}x${height}@${rate}," \
       "$bitrate bit/s, N=$n M=$m, $groups groups"
  ff -f lavfi -i "$source_graph" -frames:v "$frames" -pix_fmt yuv420p \
     -f rawvideo clip.yuv
  local raw_in=(-f rawvideo -pix_fmt yuv420p -s "${width}x${height}" -r "$rate")
  ff "${raw_in[@]}" -i clip.yuv \
     -filter_complex "extractplanes=y+u+v[y][u][v]" \
     -map "[y]" -f image2 -c:v rawvideo -start_number 0 mid%d.Y \
     -map "[u]" -f image2 -c:v rawvideo -start_number 0 mid%d.U \
     -map "[v]" -f image2 -c:v rawvideo -start_number 0 mid%d.V
  ff "${raw_in[@]}" -i clip.yuv -f yuv4mpegpipe clip.y4m

  cat > MnN.par <<PAR
encoder benchmark
$n    N: frames per group
$m    M: anchor distance
$width picture width
$height  picture height
$rate   frame rate
$bitrate bit rate in bits per second
0     encoder threads: automatic
1:1   sample aspect ratio
$field_order     field order
PAR

  local best_ours= best_ffmpeg= run g t start
  for ((run = 0; run < repeat; run++)); do
    rm -f m*.m2v
    start=$(now)
    for ((g = 0; g < groups; g++)); do
      "$encoder" MnN.par "$(printf 'm%03d.m2v' "$g")" 1 "$g" >/dev/null
    done
    t=$(calc "$(now) - $start")
    if smaller "$t" "$best_ours"; then best_ours=$t; fi

    start=$(now)
    ff "${raw_in[@]}" -i clip.yuv -c:v mpeg2video -b:v "$bitrate" -g "$n" \
       -bf $((m - 1)) -flags +cgop "${ffmpeg_flags[@]}" -sc_threshold 1000000000 \
       -f mpeg2video -y ffmpeg.m2v
    t=$(calc "$(now) - $start")
    if smaller "$t" "$best_ffmpeg"; then best_ffmpeg=$t; fi
  done
  cat m*.m2v > ours.m2v
  rm -f pskfile*

  # Decoded to raw frames and compared in order: frame n against frame n.
  quality() {
    ff -i "$1" -fps_mode passthrough -f yuv4mpegpipe - | "$compare" /dev/stdin clip.y4m
  }
  local ours_frames ffmpeg_frames ours_q ffmpeg_q ours_size ffmpeg_size target
  ours_frames=$(count ours.m2v) ffmpeg_frames=$(count ffmpeg.m2v)
  ours_q=$(quality ours.m2v) ffmpeg_q=$(quality ffmpeg.m2v)
  local ours_psnr ffmpeg_psnr
  ours_psnr=$(figure "$ours_q" average) ffmpeg_psnr=$(figure "$ffmpeg_q" average)
  ours_size=$(stat -c %s ours.m2v) ffmpeg_size=$(stat -c %s ffmpeg.m2v)
  target=$(calc "int($bitrate * $frames / $rate / 8)")

  local ratio dpsnr size_ratio
  ratio=$(calc "$best_ffmpeg / $best_ours")
  dpsnr=$(calc "$ours_psnr - $ffmpeg_psnr")
  size_ratio=$(calc "$ours_size / $ffmpeg_size")
  printf '%s%-10s %8s %10s %9s %11s %7s %7s\n' "$prefix" "" frames "seconds" "fps" "bytes" "PSNR" \
    "lowest"
  printf '%s%-10s %8d %10.3f %9.1f %11d %7.2f %7.2f\n' "$prefix" ours "$ours_frames" "$best_ours" \
    "$(calc "$frames / $best_ours")" "$ours_size" "$ours_psnr" "$(figure "$ours_q" lowest)"
  printf '%s%-10s %8d %10.3f %9.1f %11d %7.2f %7.2f\n' "$prefix" ffmpeg "$ffmpeg_frames" \
    "$best_ffmpeg" "$(calc "$frames / $best_ffmpeg")" "$ffmpeg_size" \
    "$ffmpeg_psnr" "$(figure "$ffmpeg_q" lowest)"
  printf '%snominal size at %d bit/s: %d bytes\n' "$prefix" "$bitrate" "$target"
  printf '%sthroughput ours/ffmpeg: %.3f (goal >= 0.9) %s\n' "$prefix" "$ratio" \
    "$(verdict "$ratio >= 0.9")"
  printf '%sPSNR ours - ffmpeg: %+.2f dB (goal >= -0.5) %s\n' "$prefix" "$dpsnr" \
    "$(verdict "$dpsnr >= -0.5")"
  printf '%ssize ours/ffmpeg: %.3f (goal <= 1.05) %s\n' "$prefix" "$size_ratio" \
    "$(verdict "$size_ratio <= 1.05")"
  printf '%sframes decoded: ours %d, ffmpeg %d, source %d %s\n' "$prefix" "$ours_frames" \
    "$ffmpeg_frames" "$frames" "$(verdict "$ours_frames == $frames")"
  cd "$work"
}

bench_case "" "${BENCH_SOURCE:-mandelbrot=size=1280x720:rate=25}" 1280 720 0
echo
bench_case "interlaced: " \
  "${BENCH_INTERLACED_SOURCE:-mandelbrot=size=720x576:rate=50,tinterlace=interleave_top}" \
  720 576 1
