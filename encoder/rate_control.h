// Picture-level rate control for one group of pictures.
//
// Every group is a separate process with a fresh encoder, so libavcodec's
// one-pass rate control never gets past its warm-up within a group and
// misses the bit rate by large factors. This controller instead spends the
// group's own budget: it models the size of each picture type as
// X_t * q^-gamma_t, solves for the quantiser that makes the rest of the
// group fit the bits that are left, and relearns X_t from every coded
// picture. The I, P and B quantisers keep libavcodec's default ratios
// (I = 0.8 P, B = 1.25 P; the B offset of 1.25 is added to lambda, not to
// the quantiser, so it is negligible), so the pictures are balanced as in a
// long ffmpeg encode.
#ifndef STROVAN_ENCODER_RATE_CONTROL_H_
#define STROVAN_ENCODER_RATE_CONTROL_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace mpeg2encode {

enum class PictureType { kI = 0, kP = 1, kB = 2 };

// Type libavcodec gives display index `index` of a closed group of `count`
// pictures with anchor distance `m`: the first is I, every m-th and the last
// are P, the rest B.
PictureType GroupPictureType(int64_t index, int64_t count, int m);

class GroupRateControl {
 public:
  // Quantiser scale limits, libavcodec's defaults (qmin 2, qmax 31).
  static constexpr int kMinQuantiser = 2;
  static constexpr int kMaxQuantiser = 31;

  // The quantisers the controller gives a picture of `type` reach from
  // Lowest to Highest (I pictures keep their ratio to P even at the top).
  static int LowestQuantiser(PictureType type);
  static int HighestQuantiser(PictureType type);

  // A group of `count` pictures with anchor distance `m` that should take
  // `budget_bits` in total. `intra_bits` and `predicted_bits` estimate the
  // sizes of the first I and P pictures at quantiser `probe_quantiser`
  // (`predicted_bits` 0: unknown, taken as a typical fraction of the I
  // size); B pictures start at a typical fraction of the P size. Coded
  // pictures replace these estimates.
  GroupRateControl(int64_t count, int m, double budget_bits,
                   int probe_quantiser, double intra_bits,
                   double predicted_bits);

  // The decoder's buffer as the group must keep it: it starts at
  // `start_bits` before the first picture, gains `frame_bits` per picture
  // (up to `size_bits` when `variable`: the input then waits) and must end
  // at or above `start_bits` again.
  struct Buffer {
    double start_bits = 0;
    double size_bits = 0;
    double frame_bits = 0;
    bool variable = false;
  };
  // Holds the group to `buffer`: the quantisers rise as needed to keep the
  // rest of the group well within the room the buffer has left, which
  // overrides the budget and the smooth steps.
  void HoldBuffer(const Buffer& buffer);

  // A second measurement of the first I and P pictures, at quantisers
  // `intra_quantiser` and `predicted_quantiser` (0 bits: not measured).
  // Each type's size exponent is then fitted to its two measurements (log
  // size against log quantiser) instead of taken as typical: grain and
  // fine detail vanish at coarse quantisers, so such pictures shrink much
  // faster than the typical exponents say, and a group planned far from
  // the first probe's quantiser missed its budget by half. B pictures take
  // the P pictures' exponent, scaled as the typical ones are. Call before
  // the first QuantiserFor.
  void AddProbe(int intra_quantiser, double intra_bits, int predicted_quantiser,
                double predicted_bits);

  // The P quantiser that the group's plan starts from: where a second
  // probe tells the most.
  double PlannedQuantiser() const;

  // The group was coded before, and display index `index` took `bits`
  // (`stuffing_bits` of them stuffing) at quantiser `quantiser`. That size
  // predicts the picture's own from then on, instead of its type's model,
  // scaled as the coded pictures of its type turn out; and pictures coded
  // again at another quantiser measure their type's exponent where the
  // group is coded. After two earlier tries at different quantisers, the
  // picture's own two sizes give its exponent (grain vanishes at a
  // threshold, so one step of the quantiser may halve a picture). Call for
  // every picture of each earlier try, oldest first, before the first
  // QuantiserFor.
  void Remember(int64_t index, int64_t bits, double quantiser, int64_t stuffing_bits = 0);

  // Quantiser scale (kMinQuantiser..kMaxQuantiser) for display index
  // `index`. Call once per picture, in display order, before sending it.
  int QuantiserFor(int64_t index);

  // Records that display index `index` was coded in `bits` bits, at
  // quantiser `quantiser` when the encoder raised the one chosen (to keep
  // its buffer) and 0 otherwise. `stuffing_bits` of them are stuffing,
  // spent but no measure of the picture's content.
  void Report(int64_t index, int64_t bits, double quantiser = 0,
              int64_t stuffing_bits = 0);

 private:
  struct Picture {
    PictureType type;
    int quantiser = 0;   // 0 until chosen.
    bool coded = false;  // Reported by Report().
    // Its sizes and quantisers in earlier tries, the latest first, at two
    // different quantisers when there were; 0 bits when unknown.
    double earlier_bits[2] = {0, 0};
    double earlier_quantiser[2] = {0, 0};
  };

  // Predicted size of display index `index` at quantiser `q`.
  double PredictBits(int64_t index, double q) const;
  // For a picture with earlier sizes: the earlier size nearest to `q`,
  // carried to `q` by the best exponent known, unscaled.
  double PredictFromEarlier(const Picture& picture, double q) const;
  // Quantiser of `type` for P quantiser `base`, within the limits.
  static double TypeQuantiser(PictureType type, double base);
  // P quantiser that fits pictures [from, count) into `bits`.
  double SolveBase(int64_t from, double bits) const;

  std::vector<Picture> pictures_;
  double budget_bits_;
  std::optional<Buffer> buffer_;
  double fullness_bits_ = 0;  // The buffer after the coded pictures.
  int64_t coded_ = 0;         // Pictures reported.
  double spent_bits_ = 0;  // Sum of reported sizes.
  double complexity_[3];   // X_t per PictureType.
  double gamma_[3];        // gamma_t per PictureType.
  // Measured size over the earlier try's per type, for pictures with a
  // complexity of their own.
  double remembered_scale_[3] = {1, 1, 1};
  bool learned_[3] = {false, false, false};
  // The first probe, for AddProbe.
  int probe_quantiser_;
  double probe_bits_[2];  // I and P; P 0 when unknown.
  double last_base_ = 0;                  // Previous P quantiser, 0 before any.
  bool last_measured_ = false;            // It was chosen after a P picture was coded.
  double rounding_error_[3] = {0, 0, 0};  // Dither carry per type.
};

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_RATE_CONTROL_H_
