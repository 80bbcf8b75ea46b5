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
# threading). Prints throughput, PSNR (ffmpeg's psnr filter) and sizes.
#
# Environment knobs (defaults in brackets):
#   BENCH_SOURCE   lavfi source graph [mandelbrot=size=1280x720:rate=25]
#   BENCH_GROUPS   number of groups to encode [11 -> 163 frames]
#   BENCH_BITRATE  bits per second [6000000]
#   BENCH_REPEAT   timed runs per encoder, the fastest counts [3]
set -euo pipefail

. "$(dirname "$0")/../scripts/lib.sh"

build_dir=${1:-build}
encoder=$(realpath "$build_dir/bin/mpeg2encode")
[[ -x $encoder ]] || { echo "no encoder at $encoder; build first" >&2; exit 1; }

source_graph=${BENCH_SOURCE:-mandelbrot=size=1280x720:rate=25}
groups=${BENCH_GROUPS:-11}
bitrate=${BENCH_BITRATE:-6000000}
repeat=${BENCH_REPEAT:-3}
width=1280 height=720 rate=25 n=15 m=3
# Group g ends at frame (g+1)*N-M, so whole groups hold this many frames.
frames=$((groups * n - m + 1))

work=$(mktemp -d "${TMPDIR:-/tmp}/encoder_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -hide_banner -nostdin -loglevel error "$@"; }
smaller() { [[ -z $2 ]] || (($(calc "$1 < $2"))); }

echo "source: $source_graph, $frames frames ${width}x${height}@${rate}," \
     "$bitrate bit/s, N=$n M=$m, $groups groups"
ff -f lavfi -i "$source_graph" -frames:v "$frames" -pix_fmt yuv420p \
   -f rawvideo clip.yuv
raw_in=(-f rawvideo -pix_fmt yuv420p -s "${width}x${height}" -r "$rate")
ff "${raw_in[@]}" -i clip.yuv \
   -filter_complex "extractplanes=y+u+v[y][u][v]" \
   -map "[y]" -f image2 -c:v rawvideo -start_number 0 mid%d.Y \
   -map "[u]" -f image2 -c:v rawvideo -start_number 0 mid%d.U \
   -map "[v]" -f image2 -c:v rawvideo -start_number 0 mid%d.V

cat > MnN.par <<PAR
encoder benchmark
$n    N: frames per group
$m    M: anchor distance
$width picture width
$height  picture height
$rate   frame rate
$bitrate bit rate in bits per second
PAR

best_ours= best_ffmpeg=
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
     -bf $((m - 1)) -flags +cgop -sc_threshold 1000000000 \
     -f mpeg2video -y ffmpeg.m2v
  t=$(calc "$(now) - $start")
  if smaller "$t" "$best_ffmpeg"; then best_ffmpeg=$t; fi
done
cat m*.m2v > ours.m2v
rm -f pskfile*

count() {
  ffprobe -v error -count_frames -select_streams v:0 \
          -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$1"
}
# Decoded elementary streams carry no usable timestamps; number both inputs
# frame by frame so the psnr filter pairs frame n with frame n.
psnr() {
  ffmpeg -hide_banner -nostdin -i "$1" "${raw_in[@]}" -i clip.yuv \
         -lavfi "[0:v]setpts=N/TB/$rate[a];[1:v]setpts=N/TB/$rate[b];[a][b]psnr" \
         -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
ours_frames=$(count ours.m2v) ffmpeg_frames=$(count ffmpeg.m2v)
ours_psnr=$(psnr ours.m2v) ffmpeg_psnr=$(psnr ffmpeg.m2v)
ours_size=$(stat -c %s ours.m2v) ffmpeg_size=$(stat -c %s ffmpeg.m2v)
target=$(calc "int($bitrate * $frames / $rate / 8)")

verdict() { if (($(calc "$1"))); then echo ok; else echo MISSED; fi; }
ratio=$(calc "$best_ffmpeg / $best_ours")
dpsnr=$(calc "$ours_psnr - $ffmpeg_psnr")
size_ratio=$(calc "$ours_size / $ffmpeg_size")
printf '%-10s %8s %10s %9s %11s %7s\n' "" frames "seconds" "fps" "bytes" "PSNR"
printf '%-10s %8d %10.3f %9.1f %11d %7.2f\n' ours "$ours_frames" "$best_ours" \
  "$(calc "$frames / $best_ours")" "$ours_size" "$ours_psnr"
printf '%-10s %8d %10.3f %9.1f %11d %7.2f\n' ffmpeg "$ffmpeg_frames" \
  "$best_ffmpeg" "$(calc "$frames / $best_ffmpeg")" "$ffmpeg_size" \
  "$ffmpeg_psnr"
printf 'nominal size at %d bit/s: %d bytes\n' "$bitrate" "$target"
printf 'throughput ours/ffmpeg: %.3f (goal >= 0.9) %s\n' "$ratio" \
  "$(verdict "$ratio >= 0.9")"
printf 'PSNR ours - ffmpeg: %+.2f dB (goal >= -0.5) %s\n' "$dpsnr" \
  "$(verdict "$dpsnr >= -0.5")"
printf 'size ours/ffmpeg: %.3f (goal <= 1.05) %s\n' "$size_ratio" \
  "$(verdict "$size_ratio <= 1.05")"
printf 'frames decoded: ours %d, ffmpeg %d, source %d %s\n' "$ours_frames" \
  "$ffmpeg_frames" "$frames" "$(verdict "$ours_frames == $frames")"
