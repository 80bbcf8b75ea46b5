// The encoder's per-group rate control against content whose picture sizes
// follow a known model, with the probe's first estimates right or wrong;
// then whole groups of generated content through the real encoder.
#include "rate_control.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pipeline_formats.h"
#include "encode.h"
#include "output.h"
#include "params.h"
#include "tests/support/harness.h"

namespace mpeg2encode {
namespace {

// Content whose pictures take sizeAt8[t] * (8 / q)^gamma[t] bits at
// quantiser q, for the I, P and B types; the exponents default to the
// typical ones the rate control assumes.
struct Content {
  double sizeAt8[3];
  double gamma[3] = {0.5, 0.85, 0.95};
};

double Bits(const Content& content, PictureType type, double q) {
  const int t = static_cast<int>(type);
  return content.sizeAt8[t] * std::pow(8.0 / q, content.gamma[t]);
}

struct Outcome {
  double totalBits = 0;
  double lateMeanP = 0;  // mean quantiser of the later half of the P pictures
  std::vector<int> q;    // by display index
  std::vector<double> bits;
};

// Codes a group as libavcodec does with B pictures: quantisers are chosen
// in display order as frames are sent, and each anchor is coded (and
// reported) when it is sent, followed by the B pictures before it. `setup`
// may prepare the rate control first.
Outcome Encode(const Content& content, int64_t count, int m, double budget, double probeI,
               double probeP, const std::function<void(GroupRateControl&)>& setup = nullptr) {
  GroupRateControl rc(count, m, budget, 8, probeI, probeP);
  if (setup) setup(rc);
  std::vector<int> q(count);
  std::vector<int64_t> waiting;  // B pictures sent, not yet coded
  std::vector<int> pQuantisers;
  Outcome out;
  out.bits.resize(count);
  auto code = [&](int64_t i) {
    const PictureType type = GroupPictureType(i, count, m);
    const double bits = Bits(content, type, q[i]);
    out.bits[i] = bits;
    out.totalBits += bits;
    rc.Report(i, static_cast<int64_t>(bits));
    if (type == PictureType::kP) pQuantisers.push_back(q[i]);
  };
  for (int64_t i = 0; i < count; ++i) {
    q[i] = rc.QuantiserFor(i);
    EXPECT_GE(q[i], GroupRateControl::kMinQuantiser);
    EXPECT_LE(q[i], GroupRateControl::kMaxQuantiser);
    if (GroupPictureType(i, count, m) == PictureType::kB) {
      waiting.push_back(i);
      continue;
    }
    code(i);
    for (int64_t b : waiting) code(b);
    waiting.clear();
  }
  double sum = 0;
  const size_t from = pQuantisers.size() / 2;
  for (size_t k = from; k < pQuantisers.size(); ++k) sum += pQuantisers[k];
  out.lateMeanP = sum / static_cast<double>(pQuantisers.size() - from);
  out.q = q;
  return out;
}

TEST(GroupRateControlTest, SettlesOnTheQuantiserThatFitsTheBudget) {
  const Content detailed720p{{400e3, 160e3, 120e3}};
  const Content film1080p{{1.5e6, 900e3, 700e3}};
  const Content stillImage{{20e3, 3e3, 2e3}};
  const Content noise{{3e6, 2.5e6, 2e6}};
  const Content noB{{300e3, 150e3, 0}};
  struct Case {
    const char* what;
    Content content;
    int64_t count;
    int m;
    double budget;
    double probeI, probeP;  // the probe's estimates at quantiser 8
    // The P quantiser that makes the group fit. When the probe was wrong,
    // the later pictures make up for the first ones and move away from it,
    // so only the total counts (0: not checked).
    double settledP;
    double sizeTolerance;   // of the total against the budget
  };
  const Case cases[] = {
      // 6 Mbit/s at 25 fps: 240 kbit a picture.
      {"a 720p group, probe right", detailed720p, 15, 3, 3.6e6, 400e3, 160e3, 4.22, 0.05},
      {"group 0 is two frames shorter", detailed720p, 13, 3, 3.12e6, 400e3, 160e3, 4.26, 0.05},
      {"the probe guesses twice too big", detailed720p, 15, 3, 3.6e6, 800e3, 320e3, 0, 0.10},
      {"the probe guesses half the size", detailed720p, 15, 3, 3.6e6, 200e3, 80e3, 0, 0.10},
      {"no P estimate from the probe", detailed720p, 15, 3, 3.6e6, 400e3, 0, 0, 0.10},
      {"M = 1: no B pictures", noB, 15, 1, 1.5e6, 300e3, 150e3, 14.69, 0.05},
      {"a hard 1080p group", film1080p, 15, 3, 8e6, 1.5e6, 900e3, 12.04, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = Encode(c.content, c.count, c.m, c.budget, c.probeI, c.probeP);
    EXPECT_NEAR(out.totalBits / c.budget, 1.0, c.sizeTolerance);
    if (c.settledP > 0) {
      EXPECT_NEAR(out.lateMeanP, c.settledP, 1.0);
    }
  }

  // Content too easy for the rate stays at the finest quantisers and uses
  // fewer bits; content too hard stays at the coarsest and overshoots.
  Outcome easy = Encode(stillImage, 15, 3, 6e6, 20e3, 3e3);
  EXPECT_LT(easy.totalBits, 6e6);
  EXPECT_EQ(easy.lateMeanP, GroupRateControl::kMinQuantiser);
  Outcome hard = Encode(noise, 15, 3, 1e6, 3e6, 2.5e6);
  EXPECT_GT(hard.totalBits, 1e6);
  EXPECT_EQ(hard.lateMeanP, GroupRateControl::kMaxQuantiser);
}

// A probe that puts the P pictures at four times their size (a fast pan's
// picture leaves its probe bands) starts the group coarse; the first P
// picture coded moves the plan towards the quantiser that fits at once
// (up to halving it), so the pictures after it are not left coarser than
// the rest of the group.
TEST(GroupRateControlTest, TheFirstPPictureCodedCorrectsTheProbeAtOnce) {
  const Content detailed720p{{400e3, 160e3, 120e3}};
  const Outcome right = Encode(detailed720p, 15, 3, 3.6e6, 400e3, 160e3);
  const Outcome off = Encode(detailed720p, 15, 3, 3.6e6, 400e3, 640e3);
  EXPECT_GT(off.q[3], right.q[3]) << "the probe's error shows in the first P picture";
  // Display index 4, a B picture (1.25 times the P quantiser), is the
  // first chosen once the first P picture is coded: its plan has fallen by
  // more than one ordinary step (0.8) at once.
  EXPECT_LE(off.q[4] / 1.25, 0.6 * off.q[3]);
  EXPECT_LE(off.q[6], right.lateMeanP + 2);
  EXPECT_NEAR(off.totalBits / 3.6e6, 1.0, 0.05);
}

// Held to a buffer, a group whose probe guessed half its sizes stays
// within the room the buffer leaves, even asked for more; without the
// buffer it overshoots.
TEST(GroupRateControlTest, ABufferKeepsTheGroupWithinItsRoom) {
  const Content film1080p{{1.5e6, 900e3, 700e3}};
  GroupRateControl::Buffer buffer;
  buffer.start_bits = 3e6;
  buffer.size_bits = 4e6;
  buffer.frame_bits = 500e3;  // room for the group: 15 * 500 kbit
  const double room = 15 * buffer.frame_bits;
  const Outcome free = Encode(film1080p, 15, 3, 1.1 * room, 750e3, 450e3);
  EXPECT_GT(free.totalBits, room);
  for (bool variable : {false, true}) {
    buffer.variable = variable;
    const Outcome held = Encode(film1080p, 15, 3, 1.1 * room, 750e3, 450e3,
                                [&](GroupRateControl& rc) { rc.HoldBuffer(buffer); });
    EXPECT_LE(held.totalBits, room) << (variable ? "variable" : "constant");
    EXPECT_GT(held.totalBits, 0.8 * room) << (variable ? "variable" : "constant");
  }
}

// Grainy, finely detailed content loses its grain at coarse quantisers and
// shrinks far faster than the typical exponents say. Planned from one probe
// at quantiser 8 alone, a group whose budget lies far from there misses by
// a wide margin (a 4-frame group at 1.2 Mbit/s came out at 39 % of its
// budget); a second probe where the plan lies fits the exponents, and a
// second try that knows each picture's size from the first lands on the
// budget.
TEST(GroupRateControlTest, SteepContentLandsWithASecondProbeAndASecondTry) {
  const Content grainy{{400e3, 200e3, 150e3}, {1.3, 2.0, 2.2}};
  const Content detailed{{500e3, 250e3, 180e3}, {0.8, 1.2, 1.3}};
  struct Case {
    const char* what;
    Content content;
    int64_t count;
    double budget;
    double oneProbeMiss;    // the least the first probe alone misses by
    double firstTolerance;  // after the second probe
  };
  const Case cases[] = {
      {"grainy, 4 frames at 1.2 Mbit/s", grainy, 4, 192e3, 0.3, 0.10},
      {"grainy, 15 frames at 4 Mbit/s", grainy, 15, 2.4e6, 0, 0.06},
      {"grainy, 15 frames at 8 Mbit/s", grainy, 15, 4.8e6, 0, 0.06},
      {"detailed, 4 frames at 2 Mbit/s", detailed, 4, 320e3, 0, 0.10},
      {"detailed, 15 frames at 1.5 Mbit/s", detailed, 15, 0.9e6, 0, 0.06},
      {"detailed, 15 frames at 6 Mbit/s", detailed, 15, 3.6e6, 0, 0.06},
  };
  const auto at = [](const Content& c, PictureType type, double q) { return Bits(c, type, q); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Content& k = c.content;
    const double probeI = at(k, PictureType::kI, 8), probeP = at(k, PictureType::kP, 8);
    const Outcome one = Encode(k, c.count, 3, c.budget, probeI, probeP);
    // The second probe, at the quantisers the first one plans.
    const auto second = [&](GroupRateControl& rc) {
      const double planned = rc.PlannedQuantiser();
      const int qI = static_cast<int>(std::lround(0.8 * planned));
      const int qP = static_cast<int>(std::lround(planned));
      rc.AddProbe(qI, at(k, PictureType::kI, qI), qP, at(k, PictureType::kP, qP));
    };
    const Outcome two = Encode(k, c.count, 3, c.budget, probeI, probeP, second);
    EXPECT_GE(std::abs(one.totalBits / c.budget - 1), c.oneProbeMiss);
    EXPECT_NEAR(two.totalBits / c.budget, 1.0, c.firstTolerance);
    // The same pictures coded again, each predicted from its first size.
    const Outcome again = Encode(k, c.count, 3, c.budget, probeI, probeP, [&](GroupRateControl& rc) {
      second(rc);
      for (int64_t i = 0; i < c.count; ++i) {
        rc.Remember(i, static_cast<int64_t>(two.bits[i]), two.q[i]);
      }
    });
    EXPECT_NEAR(again.totalBits / c.budget, 1.0, 0.025);
  }
}

// --- Whole groups through the encoder ---------------------------------------

enum class Kind { kGrainy, kDetailed, kDark };

// A sample of deterministic noise in [-1, 1) for frame `n` at `i`.
double Noise(int64_t n, int64_t i) {
  uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return static_cast<double>(x >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

uint8_t Clip(double v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0), 255))); }

// Writes frame `n` of `kind` at `width`x`height` as plane files in the
// working directory:
//   grainy    a soft gradient panning slowly under heavy grain that changes
//             every frame, as scanned film looks;
//   detailed  a sharp fine texture panning a few samples a frame, light grain;
//   dark      a dim, flat, low-contrast gradient with light grain.
void WriteFrame(Kind kind, int width, int height, int64_t n) {
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? width : width / 2, h = plane == 0 ? height : height / 2;
    const int scale = plane == 0 ? 1 : 2;
    std::string bytes(static_cast<size_t>(w) * h, '\0');
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double sx = x * scale + 2.0 * static_cast<double>(n), sy = y * scale + n;
        const int64_t at = (int64_t{plane} * height + y) * width + x;
        double v = 0;
        switch (kind) {
          case Kind::kGrainy:
            v = (plane == 0 ? 60 + 120 * std::sin(sx / 90) * std::cos(sy / 70) + 60
                            : 128 + 20 * std::sin(sx / 150)) +
                (plane == 0 ? 22 : 6) * Noise(n, at);
            break;
          case Kind::kDetailed: {
            const int64_t cx = static_cast<int64_t>(sx + 1.5 * n) / 8, cy = static_cast<int64_t>(sy) / 8;
            v = (plane == 0 ? 40 + 170 * (Noise(0, cy * 100003 + cx) > 0)
                            : 128 + 40 * Noise(1, cy * 7919 + cx / 2)) +
                3 * Noise(n, at);
            break;
          }
          case Kind::kDark:
            v = (plane == 0 ? 30 + 10 * std::sin(sx / 200 + sy / 300) : 128 + 3 * std::sin(sy / 100)) +
                5 * Noise(n, at);
            break;
        }
        bytes[static_cast<size_t>(y) * w + x] = static_cast<char>(Clip(v));
      }
    }
    strovan::testing::WriteFile(strovan::PlaneFileName(n, "YUV"[plane]), bytes);
  }
}

// Runs in a directory of its own: the encoder reads the working directory.
class GroupBudgetTest : public ::testing::Test {
 protected:
  strovan::testing::TempDir dir_;
  strovan::testing::InDirectory in_{dir_.path()};
};

// Each group lands within a few per cent of its budget whatever the
// content, including a grainy 4-frame group at 1.2 Mbit/s, which a single
// try codes at two thirds of its budget. Budgets where the
// content would reach the quantiser limits are left out: there the group
// cannot land; so are the lowest quantisers, where one step may triple the
// size of a grainy picture.
TEST_F(GroupBudgetTest, AGroupLandsOnItsBudget) {
  struct Case {
    const char* what;
    Kind kind;
    int width, height;
    int64_t frames;
    double rate;       // bit/s at 25 frames/s
    double tolerance;  // a few coarse pictures land less closely
  };
  const Case cases[] = {
      {"grainy, 4 frames at 1.2 Mbit/s", Kind::kGrainy, 720, 576, 4, 1.2e6, 0.04},
      {"grainy, 15 frames at 1 Mbit/s", Kind::kGrainy, 352, 288, 15, 1e6, 0.03},
      {"grainy, 15 frames at 2 Mbit/s", Kind::kGrainy, 352, 288, 15, 2e6, 0.03},
      {"detailed, 4 frames at 1 Mbit/s", Kind::kDetailed, 352, 288, 4, 1e6, 0.04},
      {"detailed, 15 frames at 1 Mbit/s", Kind::kDetailed, 352, 288, 15, 1e6, 0.03},
      {"detailed, 15 frames at 1.5 Mbit/s", Kind::kDetailed, 352, 288, 15, 1.5e6, 0.03},
      {"dark, 15 frames at 150 kbit/s", Kind::kDark, 352, 288, 15, 150e3, 0.03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int64_t n = 0; n < c.frames; ++n) WriteFrame(c.kind, c.width, c.height, n);
    strovan::testing::WriteFile("MnN.par", "budget test\n15\n3\n" + std::to_string(c.width) +
                                               "\n" + std::to_string(c.height) + "\n25\n" +
                                               std::to_string(static_cast<int64_t>(c.rate)) +
                                               "\n1\n");
    StatusOr<EncoderParams> params = ReadParams("MnN.par");
    ASSERT_TRUE(params.ok()) << params.status().message();
    StatusOr<std::unique_ptr<AtomicOutput>> out = AtomicOutput::Create("group.m2v");
    ASSERT_TRUE(out.ok()) << out.status().message();
    const double budget = c.rate * static_cast<double>(c.frames) / 25;
    GroupResult result;
    CaptureLibavLog();
    const Status status =
        EncodeGroup(params.value(), FrameRange{0, c.frames - 1}, budget, out.value().get(), &result);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(result.pictures, c.frames);
    EXPECT_NEAR(8.0 * static_cast<double>(result.bytes) / budget, 1.0, c.tolerance)
        << result.picture_report;
  }
}

TEST(GroupRateControlTest, PictureTypesOfAClosedGroup) {
  // I first, every M-th and the last P, the rest B.
  const char* expected = "IBBPBBPBBPBBPBP";
  for (int64_t i = 0; i < 15; ++i) {
    const char type = "IPB"[static_cast<int>(GroupPictureType(i, 15, 3))];
    EXPECT_EQ(type, expected[i]) << "picture " << i;
  }
  EXPECT_EQ(GroupPictureType(12, 13, 3), PictureType::kP);
  EXPECT_EQ(GroupPictureType(5, 6, 1), PictureType::kP);
}

}  // namespace
}  // namespace mpeg2encode
