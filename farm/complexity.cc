// A group's complexity, measured on a few of its frames before any node codes it.
#include "farm/complexity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strovan::farm {

namespace {

constexpr int kBlock = 8;

// The fit of the figures to the bits a group takes at quantiser scale 4
// (bench/budget_bench.sh study): each predicted picture counts this much of
// the pairs' mean inter figure (B pictures, between the anchors, cost
// less than the P pictures the pairs stand for), every block of every
// frame this much however flat (its DC and the picture's headers), and a
// significant coefficient about this many bits.
constexpr double kPredictedWeight = 0.407;
constexpr double kFloorPerBlock = 0.076;
constexpr double kBitsPerUnit = 30.1;

// The sum of absolute differences of two 8x8 blocks.
inline int Sad8x8(const uint8_t* a, ptrdiff_t aStride, const uint8_t* b, ptrdiff_t bStride) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < kBlock; y += 2) {
    const __m128i ra = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + y * aStride)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + (y + 1) * aStride)));
    const __m128i rb = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + y * bStride)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + (y + 1) * bStride)));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(ra, rb));
  }
  return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
#else
  int sum = 0;
  for (int y = 0; y < kBlock; ++y) {
    for (int x = 0; x < kBlock; ++x) sum += std::abs(a[y * aStride + x] - b[y * bStride + x]);
  }
  return sum;
#endif
}

// The 8x8 Hadamard transform of a block of differences, in place.
void Hadamard8x8(int* t) {
  // Rows, then columns: three butterfly stages each.
  for (int r = 0; r < 8; ++r) {
    int* v = t + r * 8;
    for (int step = 1; step < 8; step <<= 1) {
      for (int i = 0; i < 8; i += step << 1) {
        for (int j = i; j < i + step; ++j) {
          const int a = v[j], b = v[j + step];
          v[j] = a + b;
          v[j + step] = a - b;
        }
      }
    }
  }
  for (int c = 0; c < 8; ++c) {
    for (int step = 1; step < 8; step <<= 1) {
      for (int i = 0; i < 8; i += step << 1) {
        for (int j = i; j < i + step; ++j) {
          const int a = t[j * 8 + c], b = t[(j + step) * 8 + c];
          t[j * 8 + c] = a + b;
          t[(j + step) * 8 + c] = a - b;
        }
      }
    }
  }
}

// log2(1 + i / 16) for i = |c| * 16 / threshold, up to the table's end.
struct LogTable {
  static constexpr int kSize = 1 << 14;
  float value[kSize];
  LogTable() {
    for (int i = 0; i < kSize; ++i) value[i] = static_cast<float>(std::log2(1.0 + i / 16.0));
  }
};
const LogTable& Logs() {
  static const LogTable table;
  return table;
}

// The cost of an 8x8 block of differences, DC left out.
double BlockCost(const int16_t* d, const BlockCostModel& model) {
  int t[64];
  for (int i = 0; i < 64; ++i) t[i] = d[i];
  Hadamard8x8(t);
  switch (model.kind) {
    case BlockCostModel::Kind::kSum: {
      int sum = 0;
      for (int i = 1; i < 64; ++i) sum += std::abs(t[i]);
      return sum / 8.0;
    }
    case BlockCostModel::Kind::kCount: {
      int count = 0;
      for (int i = 1; i < 64; ++i) count += std::abs(t[i]) > model.threshold;
      return count;
    }
    case BlockCostModel::Kind::kLog: {
      const LogTable& logs = Logs();
      const double scale = 16.0 / model.threshold;
      double sum = 0;
      for (int i = 1; i < 64; ++i) {
        const int index = std::min(LogTable::kSize - 1, static_cast<int>(std::abs(t[i]) * scale));
        sum += logs.value[index];
      }
      return sum;
    }
  }
  return 0;
}

#if defined(__SSE2__)
// The count model on eight rows of eight 16-bit differences, with SSE2:
// the same transform as Hadamard8x8 (the differences and the coefficients,
// at most 64 x 255, fit in 16 bits), counted without the DC term.
inline void Butterfly(__m128i& a, __m128i& b) {
  const __m128i sum = _mm_add_epi16(a, b);
  b = _mm_sub_epi16(a, b);
  a = sum;
}

inline void Hadamard8Lanes(__m128i* r) {
  for (int step = 1; step < 8; step <<= 1) {
    for (int i = 0; i < 8; i += step << 1) {
      for (int j = i; j < i + step; ++j) Butterfly(r[j], r[j + step]);
    }
  }
}

inline void Transpose8x8(__m128i* r) {
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
    r[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
  }
}

int CountSignificant(__m128i* r, int threshold) {
  Hadamard8Lanes(r);
  Transpose8x8(r);
  Hadamard8Lanes(r);
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(threshold));
  const __m128i low = _mm_set1_epi16(static_cast<int16_t>(-threshold));
  __m128i count = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) {
    const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(r[i], high), _mm_cmplt_epi16(r[i], low));
    count = _mm_sub_epi16(count, outside);
  }
  count = _mm_add_epi16(count, _mm_srli_si128(count, 8));
  count = _mm_add_epi16(count, _mm_srli_si128(count, 4));
  count = _mm_add_epi16(count, _mm_srli_si128(count, 2));
  const int dc = static_cast<int16_t>(_mm_cvtsi128_si32(r[0]));
  return (_mm_cvtsi128_si32(count) & 0xffff) - (std::abs(dc) > threshold);
}

inline __m128i LoadWide(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// The count model's threshold as the SIMD path takes it: an integer that
// fits 16 bits; other thresholds take the scalar path.
bool SimdCount(const BlockCostModel& model) {
  return model.kind == BlockCostModel::Kind::kCount && model.threshold >= 0 &&
         model.threshold < 32767 && model.threshold == std::floor(model.threshold);
}
#endif

// The intra figure of the 8x8 block at (x, y): its Hadamard sum without DC.
double BlockIntra(const SmallPlane& p, int x, int y, const BlockCostModel& model) {
#if defined(__SSE2__)
  if (SimdCount(model)) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) r[i] = LoadWide(p.Row(y + i) + x);
    return CountSignificant(r, static_cast<int>(model.threshold));
  }
#endif
  int16_t d[64];
  for (int r = 0; r < kBlock; ++r) {
    const uint8_t* row = p.Row(y + r) + x;
    for (int c = 0; c < kBlock; ++c) d[r * 8 + c] = row[c];
  }
  return BlockCost(d, model);
}

// The cost of the difference between the block at (x, y) of `current` and
// the 8x8 prediction at `pred` (rows `predStride` apart).
double BlockResidual(const SmallPlane& current, int x, int y, const uint8_t* pred,
                     ptrdiff_t predStride, const BlockCostModel& model) {
#if defined(__SSE2__)
  if (SimdCount(model)) {
    __m128i r[8];
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm_sub_epi16(LoadWide(current.Row(y + i) + x), LoadWide(pred + i * predStride));
    }
    return CountSignificant(r, static_cast<int>(model.threshold));
  }
#endif
  int16_t d[64];
  for (int r = 0; r < kBlock; ++r) {
    const uint8_t* cur = current.Row(y + r) + x;
    const uint8_t* ref = pred + r * predStride;
    for (int c = 0; c < kBlock; ++c) d[r * 8 + c] = static_cast<int16_t>(cur[c] - ref[c]);
  }
  // Without DC: a block that only changed its brightness (a fade) costs
  // little more in MPEG-2 than one that stayed; with it every fade would
  // look like new content.
  return BlockCost(d, model);
}

struct Vector {
  int dx = 0, dy = 0;
};

}  // namespace

std::vector<int> ComplexityFrames(int frames, int M) {
  std::vector<int> indices{0};
  if (M < 1 || frames <= M) return indices;
  const int pairs = (frames - 1) / M;  // anchor pairs (k*M, (k+1)*M) in the group
  const int take = std::min(pairs, kComplexityPairs);
  for (int i = 0; i < take; ++i) {
    // Spread evenly: the first pair, the last, and any between.
    const int k = take == 1 ? 0 : i * (pairs - 1) / (take - 1);
    indices.push_back(k * M);
    indices.push_back((k + 1) * M);
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

SmallPlane HalveLuma(const LumaPlane& luma) {
  SmallPlane out;
  const int down = luma.field ? 1 : 2;
  out.width = std::max(1, luma.width / 2);
  out.height = std::max(1, luma.height / down);
  out.samples.resize(static_cast<size_t>(out.width) * out.height);
  const int w = luma.width / 2;
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* r0 = luma.data + static_cast<ptrdiff_t>(down * y) * luma.stride;
    const uint8_t* r1 = luma.height > 1 && !luma.field ? r0 + luma.stride : r0;
    uint8_t* o = out.samples.data() + static_cast<size_t>(y) * out.width;
    int x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00ff);
    const __m128i two = _mm_set1_epi16(2);
    for (; x + 8 <= w; x += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
      __m128i s = _mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8));
      s = _mm_add_epi16(s, _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
      s = _mm_srli_epi16(_mm_add_epi16(s, two), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(s, s));
    }
#endif
    for (; x < w; ++x) o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    if (w == 0) o[0] = r0[0];
  }
  return out;
}

double IntraCost(const SmallPlane& plane, const BlockCostModel& model) {
  double sum = 0;
  for (int y = 0; y + kBlock <= plane.height; y += kBlock) {
    for (int x = 0; x + kBlock <= plane.width; x += kBlock) sum += BlockIntra(plane, x, y, model);
  }
  return sum;
}

double InterCost(const SmallPlane& reference, const SmallPlane& current,
                 const BlockCostModel& model, bool search) {
  if (reference.width != current.width || reference.height != current.height) return 0;
  const int bw = current.width / kBlock, bh = current.height / kBlock;
  if (bw == 0 || bh == 0) return 0;
  // How far a vector may reach, in half-size samples: 64 full-size samples
  // over the M frames between anchors.
  constexpr int kRange = 32;
  std::vector<Vector> field(static_cast<size_t>(bw) * bh);
  const int w = current.width, h = current.height;
  double sum = 0;
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      const int x = bx * kBlock, y = by * kBlock;
      const uint8_t* cur = current.Row(y) + x;
      auto sadAt = [&](Vector v) {
        if (v.dx < -kRange || v.dx > kRange || v.dy < -kRange || v.dy > kRange || x + v.dx < 0 ||
            y + v.dy < 0 || x + v.dx + kBlock > w || y + v.dy + kBlock > h) {
          return std::numeric_limits<int>::max();
        }
        return Sad8x8(cur, w, reference.Row(y + v.dy) + x + v.dx, w);
      };
      // From the best of the still block and the neighbours' vectors (left,
      // above, above right), a small diamond walk. A coarse-to-fine search
      // over smaller planes, with half-sample vectors, cost two to three
      // times as much and predicted the corpus's sizes no better
      // (r = 0.966 within clips against 0.967).
      Vector best;
      if (search) {
        int bestSad = sadAt(best);
        auto consider = [&](Vector v) {
          const int s = sadAt(v);
          if (s < bestSad) bestSad = s, best = v;
        };
        if (bx > 0) consider(field[by * bw + bx - 1]);
        if (by > 0) consider(field[(by - 1) * bw + bx]);
        if (by > 0 && bx + 1 < bw) consider(field[(by - 1) * bw + bx + 1]);
        for (int step = 0; step < 16; ++step) {
          const Vector c = best;
          consider({c.dx + 1, c.dy});
          consider({c.dx - 1, c.dy});
          consider({c.dx, c.dy + 1});
          consider({c.dx, c.dy - 1});
          if (best.dx == c.dx && best.dy == c.dy) break;
        }
        field[by * bw + bx] = best;
      }
      const double inter = BlockResidual(current, x, y, reference.Row(y + best.dy) + x + best.dx, w, model);
      // A block predicted well needs no intra figure to lose against.
      sum += inter > 0 ? std::min(inter, BlockIntra(current, x, y, model)) : inter;
    }
  }
  return sum;
}

double MeasureComplexity(std::span<const LumaPlane> luma, int frames, int M) {
  const std::vector<int> indices = ComplexityFrames(frames, M);
  if (luma.size() != indices.size()) return 0;
  for (const LumaPlane& p : luma) {
    if (!p.data || p.width < 2 || p.height < 2 || p.stride < p.width || p.width != luma[0].width ||
        p.height != luma[0].height) {
      return 0;
    }
  }
  std::vector<SmallPlane> small;
  small.reserve(luma.size());
  for (const LumaPlane& p : luma) small.push_back(HalveLuma(p));
  const double intra = IntraCost(small[0], kComplexityModel);
  double inter = 0;
  int pairs = 0;
  for (size_t i = 0; i + 1 < indices.size(); ++i) {
    if (indices[i] % M == 0 && indices[i + 1] == indices[i] + M) {
      inter += InterCost(small[i], small[i + 1], kComplexityModel);
      ++pairs;
    }
  }
  const double predicted = pairs > 0 ? inter / pairs * (frames - 1) : 0;
  const double blocks = static_cast<double>(small[0].width / kBlock) * (small[0].height / kBlock);
  return kBitsPerUnit * (intra + kPredictedWeight * predicted + kFloorPerBlock * blocks * frames);
}

}  // namespace strovan::farm
