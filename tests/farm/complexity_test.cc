// The group complexity measure: which frames it reads, its parts against
// plain reference arithmetic, and its figure ordering pictures as an
// encoder would (flat < textured < moving < new content each frame).
// How well it predicts real sizes is measured against ffmpeg's encoder by
// bench/budget_bench.sh, not here.
#include "farm/complexity.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace strovan::farm {
namespace {

// A luma plane owned by the test, with `pad` extra bytes per row (filled
// with junk the measure must not read).
struct Frame {
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
  Frame(int w, int h, int pad = 0) : width(w), height(h), stride(w + pad), bytes(static_cast<size_t>(w + pad) * h, 0xEE) {}
  uint8_t& at(int x, int y) { return bytes[static_cast<size_t>(y) * stride + x]; }
  LumaPlane plane() const { return {bytes.data(), stride, width, height}; }
};

Frame Flat(int w, int h, uint8_t v) {
  Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.at(x, y) = v;
  return f;
}

// A smooth texture without a period (random levels on a grid of 6
// samples, bilinearly interpolated), shifted by (dx, dy): the same picture
// panned.
Frame Texture(int w, int h, int dx = 0, int dy = 0, int pad = 0) {
  constexpr int kGrid = 6;
  static const std::vector<uint8_t> levels = [] {
    std::mt19937 random(11);
    std::vector<uint8_t> v(200 * 200);
    for (uint8_t& l : v) l = static_cast<uint8_t>(40 + random() % 176);
    return v;
  }();
  Frame f(w, h, pad);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int u = x + dx, v = y + dy;
      const int gx = u / kGrid, gy = v / kGrid, fx = u % kGrid, fy = v % kGrid;
      auto level = [&](int i, int j) { return levels[static_cast<size_t>(j) * 200 + i]; };
      const int top = level(gx, gy) * (kGrid - fx) + level(gx + 1, gy) * fx;
      const int bottom = level(gx, gy + 1) * (kGrid - fx) + level(gx + 1, gy + 1) * fx;
      f.at(x, y) = static_cast<uint8_t>((top * (kGrid - fy) + bottom * fy + kGrid * kGrid / 2) / (kGrid * kGrid));
    }
  }
  return f;
}

Frame Noise(int w, int h, uint32_t seed) {
  std::mt19937 random(seed);
  Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.at(x, y) = static_cast<uint8_t>(random() & 0xff);
  return f;
}

SmallPlane Small(const Frame& f) { return HalveLuma(f.plane()); }

TEST(ComplexityTest, ReadsTheIntraFrameAndAnchorPairsSpreadOverTheGroup) {
  struct Case {
    int frames, M;
    std::vector<int> indices;
  } cases[] = {
      {15, 3, {0, 3, 9, 12}},   // the first and the last pair of anchors
      {13, 3, {0, 3, 9, 12}},   // group 0, shorter by M - 1 frames
      {7, 3, {0, 3, 6}},        // two pairs that share an anchor
      {4, 3, {0, 3}},           // one pair
      {3, 3, {0}},              // no P picture: the intra frame alone
      {1, 3, {0}},
      {15, 1, {0, 1, 13, 14}},  // no B pictures
      {30, 17, {0, 17}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComplexityFrames(c.frames, c.M), c.indices) << c.frames << " frames, M=" << c.M;
  }
}

TEST(ComplexityTest, HalvesByRoundedMeansAndKeepsToTheRows) {
  Frame f(18, 4, 5);  // odd half width, padded rows
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 18; ++x) f.at(x, y) = static_cast<uint8_t>(x * 13 + y * 7);
  const SmallPlane s = HalveLuma(f.plane());
  ASSERT_EQ(s.width, 9);
  ASSERT_EQ(s.height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 9; ++x) {
      const int sum = f.at(2 * x, 2 * y) + f.at(2 * x + 1, 2 * y) + f.at(2 * x, 2 * y + 1) +
                      f.at(2 * x + 1, 2 * y + 1);
      EXPECT_EQ(s.Row(y)[x], (sum + 2) / 4) << x << "," << y;
    }
  }
}

// One field of an interlaced frame (every other row) is already half the
// frame's height: it is halved across only, each row by itself.
TEST(ComplexityTest, HalvesAFieldAcrossOnly) {
  Frame f(18, 4, 5);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 18; ++x) f.at(x, y) = static_cast<uint8_t>(x * 13 + y * 71);
  for (int first : {0, 1}) {
    LumaPlane field = f.plane();
    field.data += first * field.stride;
    field.stride *= 2;
    field.height /= 2;
    field.field = true;
    const SmallPlane s = HalveLuma(field);
    ASSERT_EQ(s.width, 9);
    ASSERT_EQ(s.height, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 9; ++x) {
        const int sum = f.at(2 * x, 2 * y + first) + f.at(2 * x + 1, 2 * y + first);
        EXPECT_EQ(s.Row(y)[x], (sum + 1) / 2) << "field " << first << ": " << x << "," << y;
      }
    }
  }
}

// The count model written out plainly: the 2-D Hadamard transform as a
// matrix product, then the coefficients above the threshold, DC left out.
int ReferenceCount(const int* block, int threshold) {
  int h[8][8];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) h[i][j] = __builtin_popcount(i & j) % 2 ? -1 : 1;
  int count = 0;
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      long c = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) c += h[u][y] * h[v][x] * block[y * 8 + x];
      if ((u || v) && std::labs(c) > threshold) ++count;
    }
  }
  return count;
}

TEST(ComplexityTest, CountsHadamardCoefficientsAsThePlainTransformDoes) {
  std::mt19937 random(7);
  for (int threshold : {0, 24, 100, 2000}) {
    const BlockCostModel model{BlockCostModel::Kind::kCount, static_cast<double>(threshold)};
    for (int trial = 0; trial < 20; ++trial) {
      // Extremes as well as noise: all 255, and a checkerboard of 0 and 255.
      Frame f(32, 32);
      for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
          f.at(x, y) = trial == 0   ? 255
                       : trial == 1 ? ((x + y) % 4 < 2 ? 0 : 255)
                                    : static_cast<uint8_t>(random() % (trial * 13));
        }
      }
      const SmallPlane s = Small(f);
      int expected = 0;
      for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 2; ++bx) {
          int block[64];
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) block[y * 8 + x] = s.Row(by * 8 + y)[bx * 8 + x];
          expected += ReferenceCount(block, threshold);
        }
      }
      EXPECT_EQ(IntraCost(s, model), expected) << "threshold " << threshold << ", trial " << trial;
      // The inter figure of the plane against a flat one, without search,
      // is the same count on the differences, unless its intra is less.
      const SmallPlane zero = Small(Flat(32, 32, 0));
      EXPECT_EQ(InterCost(zero, s, model, false), expected);
    }
  }
}

TEST(ComplexityTest, IntraFigureGrowsWithDetail) {
  const double flat = IntraCost(Small(Flat(128, 96, 77)));
  const double texture = IntraCost(Small(Texture(128, 96)));
  const double noise = IntraCost(Small(Noise(128, 96, 1)));
  EXPECT_EQ(flat, 0);
  EXPECT_GT(texture, 0);
  EXPECT_GT(noise, texture);
  // A plane smaller than one block counts nothing.
  EXPECT_EQ(IntraCost(Small(Noise(14, 14, 2))), 0);
}

TEST(ComplexityTest, InterFigureFollowsMotionAndFallsBackToIntra) {
  const SmallPlane still = Small(Texture(320, 192));
  // 6 and 3 samples at half size. (An odd number of full-size samples
  // moves the detail by a phase the halving blurs: the pair then counts
  // more than the encoder, which works at full size, will pay.)
  const SmallPlane panned = Small(Texture(320, 192, 12, 6));
  EXPECT_EQ(InterCost(still, still), 0);
  // The search finds the pan; the blocks at the edges it uncovers are
  // coded as new. Without it the same pair costs as much as new content.
  const double searched = InterCost(still, panned);
  const double unsearched = InterCost(still, panned, kComplexityModel, false);
  EXPECT_LT(searched, unsearched / 4) << searched << " vs " << unsearched;
  // New content is no cheaper predicted than coded on its own, and no dearer.
  const SmallPlane noise = Small(Noise(320, 192, 3));
  EXPECT_LE(InterCost(still, noise), IntraCost(noise));
  EXPECT_GT(InterCost(still, noise), IntraCost(noise) * 0.9);
  // Planes of different sizes are not compared.
  EXPECT_EQ(InterCost(still, Small(Texture(64, 192))), 0);
}

// The frames the measure reads for a group of `frames` frames whose frame
// i is make(i).
template <typename Make>
double Measure(int frames, int M, Make make) {
  std::vector<Frame> owned;
  std::vector<LumaPlane> planes;
  for (int i : ComplexityFrames(frames, M)) owned.push_back(make(i));
  for (const Frame& f : owned) planes.push_back(f.plane());
  return MeasureComplexity(planes, frames, M);
}

TEST(ComplexityTest, GroupFigureOrdersGroupsAsAnEncoderPaysForThem) {
  const int w = 320, h = 192;
  const double flat = Measure(15, 3, [&](int) { return Flat(w, h, 30); });
  const double still = Measure(15, 3, [&](int) { return Texture(w, h); });
  const double panning = Measure(15, 3, [&](int i) { return Texture(w, h, 4 * i, 2 * i); });
  const double cut = Measure(15, 3, [&](int i) { return i < 9 ? Texture(w, h) : Noise(w, h, 5 + i); });
  const double noise = Measure(15, 3, [&](int i) { return Noise(w, h, 100 + i); });
  EXPECT_GT(flat, 0);  // even a flat group costs its blocks' floor
  EXPECT_LT(flat, still);
  EXPECT_LT(still, panning);
  EXPECT_LT(panning, cut);  // the cut shows in the second pair
  EXPECT_LT(cut, noise);
  // Longer groups of the same pictures cost more.
  EXPECT_LT(Measure(13, 3, [&](int i) { return Noise(w, h, 100 + i); }), noise);
}

TEST(ComplexityTest, GroupFigureIsTheSameForTheSamePixels) {
  const int w = 96, h = 64;
  auto make = [&](int i) { return Texture(w, h, 2 * i, 0); };
  const double a = Measure(15, 3, make);
  EXPECT_EQ(Measure(15, 3, make), a);
  // Rows with padding between them measure the same.
  const double padded = Measure(15, 3, [&](int i) { return Texture(w, h, 2 * i, 0, 24); });
  EXPECT_EQ(padded, a);
}

TEST(ComplexityTest, RefusesFramesThatDoNotMatch) {
  const Frame a = Texture(64, 64), b = Texture(64, 48), tiny(1, 1);
  std::vector<LumaPlane> three = {a.plane(), a.plane(), a.plane()};
  EXPECT_EQ(MeasureComplexity(three, 15, 3), 0);  // four frames wanted
  std::vector<LumaPlane> mixed = {a.plane(), a.plane(), b.plane(), a.plane()};
  EXPECT_EQ(MeasureComplexity(mixed, 15, 3), 0);
  std::vector<LumaPlane> one = {tiny.plane()};
  EXPECT_EQ(MeasureComplexity(one, 1, 3), 0);
  std::vector<LumaPlane> missing = {LumaPlane{}};
  EXPECT_EQ(MeasureComplexity(missing, 1, 3), 0);
}

}  // namespace
}  // namespace strovan::farm
