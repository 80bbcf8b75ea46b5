// How many bits a group of pictures needs, from a first look at a few of
// its frames on the dispatcher's host, before any node codes it: the
// figure that the job's bit budget (farm/bit_budget.h) spreads the bits by.
//
// The measure works on the luma alone, reduced to half its size each way
// (each sample the mean of four; an interlaced frame's first field, halved
// across), in 8x8 blocks, and counts what an MPEG-2
// encoder pays for at a fine quantiser: the significant coefficients of
// each block's Hadamard transform (the number of non-zero quantised
// coefficients is what a picture's size follows most closely):
//   - the group's first frame, which the encoder codes as an intra picture;
//   - two pairs of anchor frames M apart (the group's first and last), as
//     the encoder predicts its P pictures: for each block the lesser of its
//     motion-compensated difference (a small search from its neighbours'
//     vectors) and its own intra count; the pairs' mean stands for every
//     predicted picture of the group;
//   - a floor per block of every frame, what even a flat picture costs.
// Fitted against ffmpeg's MPEG-2 encoder at quantiser scale 4 on a corpus
// of clips (bench/budget_bench.sh study), the figure correlates with the
// groups' sizes at r = 0.97 within clips and 0.93 over all of them (logs).
// A picture moved by an odd number of samples is counted high: the halving
// blurs its detail by another phase than the reference's.
//
// Pure: no I/O, no clock, no global state; the same pixels give the same
// figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strovan::farm {

// One frame's luma: `height` rows of `width` samples, row r at
// data + r * stride.
struct LumaPlane {
  const uint8_t* data = nullptr;
  ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
  // The rows are one field of an interlaced frame (every other line of
  // it): already half the frame's height, so they are halved across only.
  bool field = false;
};

// The coded frames of a group of `frames` frames (>= 1) that the measure
// reads, as indices into the group (0 is its first frame, the intra
// picture), ascending and distinct: 0 and up to kComplexityPairs pairs of
// anchors (k*M, (k+1)*M) spread over the group. A group of M frames or
// fewer is measured by its first frame alone.
std::vector<int> ComplexityFrames(int frames, int M);

// The pairs of anchor frames the measure compares, at most this many per
// group: one pair alone misses a cut or a change of motion in the rest of
// the group (r = 0.89 against 0.97); all of them add nothing to speak of
// (0.97) and cost one more frame each.
inline constexpr int kComplexityPairs = 2;

// The group's complexity: about the bits the group takes at MPEG-2
// quantiser scale 4 (a group's figure is typically within a factor 1.7 of
// that; the budget compares the groups of one clip only, which the figure
// orders far better). `luma` holds the frames that ComplexityFrames(frames,
// M) names, in its order, all of one size (at least 2x2). Costs about 5 ms
// of one CPU for a 1080p group. Returns 0 when `luma` does not match
// (wrong count or sizes).
double MeasureComplexity(std::span<const LumaPlane> luma, int frames, int M);

// ---- The parts, for the tests and the benchmark. ----

// A plane reduced to half its width and height (rounded down, at least 1),
// each sample the rounded mean of a 2x2 block.
struct SmallPlane {
  std::vector<uint8_t> samples;
  int width = 0;
  int height = 0;
  const uint8_t* Row(int y) const { return samples.data() + static_cast<size_t>(y) * width; }
};
SmallPlane HalveLuma(const LumaPlane& luma);

// What an 8x8 block of Hadamard coefficients (DC left out) counts. The
// benchmark compares the models; the count is the one in use.
struct BlockCostModel {
  enum class Kind {
    kSum,    // the sum of the absolute coefficients, / 8
    kLog,    // the sum of log2(1 + |c| / threshold): about the bits to code them
    kCount,  // the coefficients above threshold
  };
  Kind kind = Kind::kCount;
  double threshold = 24;
};

// The model MeasureComplexity uses: coefficients above 24 (the unscaled
// transform of half-size samples), which predicted the sizes best of the
// thresholds 16 to 64 (bench/budget_bench.sh study).
inline constexpr BlockCostModel kComplexityModel{BlockCostModel::Kind::kCount, 24};

// The intra figure of a plane: the cost of each whole 8x8 block's
// Hadamard transform less its mean, summed. A plane smaller than one block
// counts 0.
double IntraCost(const SmallPlane& plane, const BlockCostModel& model = kComplexityModel);

// The inter figure of `current` predicted from `reference` (same size):
// for each whole 8x8 block the smaller of the cost of its best
// motion-compensated difference and its own intra figure. Without
// `search`, the still difference.
double InterCost(const SmallPlane& reference, const SmallPlane& current,
                 const BlockCostModel& model = kComplexityModel, bool search = true);

}  // namespace strovan::farm
