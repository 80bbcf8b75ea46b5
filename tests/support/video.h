// Test support for video: a synthetic clip whose frames can be told apart,
// MPEG-2 decoding with libavcodec, and picture comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace strovan::testing {

// One 4:2:0 picture.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
};

// Frame `n` of the synthetic clip: smooth patterns that move a few samples
// per frame, plus a row of 16x16 blocks near the top left spelling `n` in
// binary (dark 0, bright 1), so consecutive frames differ clearly.
Picture MakeFrame(int width, int height, int64_t n);

// The pictures as a YUV4MPEG2 stream at 25 frames/s, progressive, with
// square samples; every picture has the first one's size.
std::string Y4mClip(const std::vector<Picture>& frames);

// Decodes an MPEG-2 elementary stream; fails the test on decoder errors.
std::vector<Picture> Decode(const std::string& stream);

// PSNR of all three planes of `a` against `b` (same size); 99 when equal.
double Psnr(const Picture& a, const Picture& b);

// Checks that `decoded` are the pictures of `sources` in order: each decoded
// picture must match its own source (or one identical to it) better than
// any other source, and by at least `minPsnr`.
void ExpectSourceFrames(const std::vector<Picture>& decoded, const std::vector<Picture>& sources,
                        double minPsnr);

}  // namespace strovan::testing
