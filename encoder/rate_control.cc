#include "rate_control.h"

#include <algorithm>
#include <cmath>

namespace mpeg2encode {
namespace {

// Size exponents: measured on varied 720p content, an I picture shrinks by
// only about 30 % when its quantiser doubles (DC and headers dominate),
// P and B pictures by about 45-50 %.
constexpr double kGamma[3] = {0.5, 0.85, 0.95};

// P size relative to I, and B size relative to P, at the same quantiser
// when nothing better is known; measured spreads 0.2-0.6 and 0.7-0.85.
constexpr double kPredictedToIntra = 0.4;
constexpr double kBidirectionalToPredicted = 0.78;

// How far the P quantiser may move from one picture to the next once a P
// picture is coded. Without a limit, one badly predicted picture near the
// end of the group would swing the last pictures between extremes; the
// residual error is small and averages out over the groups.
constexpr double kMaxStepUp = 1.5;
constexpr double kMaxStepDown = 0.8;
// The move the group's first coded P picture may make.
constexpr double kMaxFirstStepUp = 2.0;
constexpr double kMaxFirstStepDown = 0.5;

// The share of the room left under a hard limit that the rest of the group
// is planned to take: late pictures' sizes still miss by 10-20 %.
constexpr double kLimitAim = 0.85;

// Weight of the newest coded picture in the size model of its type.
constexpr double kLearnWeight = 0.6;

// The exponents a two-point fit may give: measurements of small probe
// pictures are noisy, and the model must still fall with the quantiser.
constexpr double kMinGamma = 0.3;
constexpr double kMaxGamma = 2.5;

constexpr int Index(PictureType type) { return static_cast<int>(type); }

// libavcodec's one-pass floor for B pictures is 1.25 * qmin = 2.5, which
// its rounding of lambda to the quantiser turns into 3.
int MinQuantiser(PictureType type) {
  return type == PictureType::kB ? 3 : GroupRateControl::kMinQuantiser;
}

}  // namespace

PictureType GroupPictureType(int64_t index, int64_t count, int m) {
  if (index == 0) return PictureType::kI;
  if (index % m == 0 || index == count - 1) return PictureType::kP;
  return PictureType::kB;
}

GroupRateControl::GroupRateControl(int64_t count, int m, double budget_bits,
                                   int probe_quantiser, double intra_bits,
                                   double predicted_bits)
    : budget_bits_(budget_bits),
      probe_quantiser_(probe_quantiser),
      probe_bits_{intra_bits, predicted_bits} {
  pictures_.reserve(count);
  for (int64_t i = 0; i < count; ++i) {
    pictures_.push_back(Picture{GroupPictureType(i, count, m)});
  }
  if (predicted_bits <= 0) predicted_bits = intra_bits * kPredictedToIntra;
  const double sizes[3] = {intra_bits, predicted_bits,
                           predicted_bits * kBidirectionalToPredicted};
  for (int t = 0; t < 3; ++t) {
    gamma_[t] = kGamma[t];
    complexity_[t] =
        std::max(sizes[t], 1.0) * std::pow(probe_quantiser, kGamma[t]);
  }
}

void GroupRateControl::AddProbe(int intra_quantiser, double intra_bits, int predicted_quantiser,
                                double predicted_bits) {
  // The exponent through two measurements, when they are far enough apart
  // to tell one; else the typical one.
  const auto fit = [&](int t, double bits1, int q2, double bits2) {
    if (bits1 <= 0 || bits2 <= 0 || q2 == probe_quantiser_) return kGamma[t];
    const double gamma = std::log(bits1 / bits2) / std::log(static_cast<double>(q2) / probe_quantiser_);
    return std::clamp(gamma, kMinGamma, kMaxGamma);
  };
  const int i = Index(PictureType::kI), p = Index(PictureType::kP), b = Index(PictureType::kB);
  gamma_[i] = fit(i, probe_bits_[0], intra_quantiser, intra_bits);
  gamma_[p] = fit(p, probe_bits_[1], predicted_quantiser, predicted_bits);
  gamma_[b] = std::clamp(gamma_[p] * kGamma[b] / kGamma[p], kMinGamma, kMaxGamma);
  // The model passes through the measurement nearer the plan.
  if (intra_bits > 0) {
    complexity_[i] = intra_bits * std::pow(intra_quantiser, gamma_[i]);
  }
  if (predicted_bits > 0) {
    complexity_[p] = predicted_bits * std::pow(predicted_quantiser, gamma_[p]);
    complexity_[b] =
        predicted_bits * kBidirectionalToPredicted * std::pow(predicted_quantiser, gamma_[b]);
  } else {
    // The P size follows the I size, as the constructor took it.
    const double p_bits = complexity_[i] * std::pow(predicted_quantiser, -gamma_[i]) *
                          kPredictedToIntra;
    complexity_[p] = std::max(p_bits, 1.0) * std::pow(predicted_quantiser, gamma_[p]);
    complexity_[b] = std::max(p_bits * kBidirectionalToPredicted, 1.0) *
                     std::pow(predicted_quantiser, gamma_[b]);
  }
}

double GroupRateControl::PlannedQuantiser() const {
  return SolveBase(0, std::max(budget_bits_, 1.0));
}

void GroupRateControl::Remember(int64_t index, int64_t bits, double quantiser,
                                int64_t stuffing_bits) {
  Picture& picture = pictures_[index];
  // The latest size first; the one before stays only at another quantiser.
  if (picture.earlier_quantiser[0] != quantiser) {
    picture.earlier_bits[1] = picture.earlier_bits[0];
    picture.earlier_quantiser[1] = picture.earlier_quantiser[0];
  }
  picture.earlier_bits[0] = static_cast<double>(std::max<int64_t>(bits - stuffing_bits, 1));
  picture.earlier_quantiser[0] = quantiser;
}

double GroupRateControl::PredictFromEarlier(const Picture& picture, double q) const {
  const int t = Index(picture.type);
  if (picture.earlier_bits[1] <= 0) {
    return picture.earlier_bits[0] * std::pow(picture.earlier_quantiser[0] / q, gamma_[t]);
  }
  const double gamma = std::clamp(
      std::log(picture.earlier_bits[1] / picture.earlier_bits[0]) /
          std::log(picture.earlier_quantiser[0] / picture.earlier_quantiser[1]),
      kMinGamma, kMaxGamma);
  const int near = std::abs(std::log(q / picture.earlier_quantiser[0])) <=
                           std::abs(std::log(q / picture.earlier_quantiser[1]))
                       ? 0
                       : 1;
  return picture.earlier_bits[near] * std::pow(picture.earlier_quantiser[near] / q, gamma);
}

double GroupRateControl::PredictBits(int64_t index, double q) const {
  const Picture& picture = pictures_[index];
  const int t = Index(picture.type);
  if (picture.earlier_bits[0] > 0) return remembered_scale_[t] * PredictFromEarlier(picture, q);
  return complexity_[t] * std::pow(q, -gamma_[t]);
}

int GroupRateControl::LowestQuantiser(PictureType type) { return MinQuantiser(type); }

int GroupRateControl::HighestQuantiser(PictureType type) {
  return static_cast<int>(std::lround(TypeQuantiser(type, kMaxQuantiser)));
}

double GroupRateControl::TypeQuantiser(PictureType type, double base) {
  double q = base;
  if (type == PictureType::kI) q = 0.8 * base;
  if (type == PictureType::kB) q = 1.25 * base;
  return std::clamp<double>(q, MinQuantiser(type), kMaxQuantiser);
}

double GroupRateControl::SolveBase(int64_t from, double bits) const {
  const auto total = [&](double base) {
    double sum = 0;
    for (int64_t i = from; i < static_cast<int64_t>(pictures_.size()); ++i) {
      sum += PredictBits(i, TypeQuantiser(pictures_[i].type, base));
    }
    return sum;
  };
  double low = kMinQuantiser, high = kMaxQuantiser;
  if (total(low) <= bits) return low;
  if (total(high) >= bits) return high;
  // The predicted size falls as the quantiser rises: bisect.
  for (int step = 0; step < 40; ++step) {
    const double mid = 0.5 * (low + high);
    (total(mid) > bits ? low : high) = mid;
  }
  return 0.5 * (low + high);
}

int GroupRateControl::QuantiserFor(int64_t index) {
  // Bits left for this and later pictures: the budget less what was coded
  // and what the encoder holds but has not returned yet.
  double left = budget_bits_ - spent_bits_;
  for (int64_t i = 0; i < index; ++i) {
    const Picture& p = pictures_[i];
    if (!p.coded) left -= PredictBits(i, p.quantiser);
  }
  double base = SolveBase(index, std::max(left, 1.0));
  // The first P picture coded is the first measure of the group's
  // predicted pictures: the plan moves to it at once, up to halving or
  // doubling the quantiser (the probe was off by up to 2.5 times on a fast
  // pan), rather than step by step over the group's first pictures. One
  // picture of fast motion may not be like the rest, so not further.
  const bool measured = learned_[Index(PictureType::kP)];
  if (last_base_ > 0) {
    const bool first = measured != last_measured_;
    base = std::clamp(base, last_base_ * (first ? kMaxFirstStepDown : kMaxStepDown),
                      last_base_ * (first ? kMaxFirstStepUp : kMaxStepUp));
  }
  last_measured_ = measured;
  if (buffer_) {
    // A group that leaves the buffer below its start is coded again, so
    // the room overrides the smooth steps; it is aimed at with a margin for
    // the sizes still to be learnt.
    const double pending = (budget_bits_ - spent_bits_) - left;
    const double room = fullness_bits_ - buffer_->start_bits +
                        static_cast<double>(static_cast<int64_t>(pictures_.size()) - coded_) *
                            buffer_->frame_bits -
                        pending;
    base = std::max(base, SolveBase(index, std::max(kLimitAim * room, 1.0)));
  }
  last_base_ = base;

  // Integer quantisers only: carry the rounding error to the next picture
  // of the same type so the average follows the fractional choice.
  Picture& picture = pictures_[index];
  const int t = Index(picture.type);
  const double wanted = TypeQuantiser(picture.type, base);
  const int q =
      std::clamp(static_cast<int>(std::lround(wanted + rounding_error_[t])),
                 MinQuantiser(picture.type), kMaxQuantiser);
  rounding_error_[t] += wanted - q;
  rounding_error_[t] = std::clamp(rounding_error_[t], -1.0, 1.0);
  picture.quantiser = q;
  return q;
}

void GroupRateControl::HoldBuffer(const Buffer& buffer) {
  buffer_ = buffer;
  fullness_bits_ = buffer.start_bits;
}

void GroupRateControl::Report(int64_t index, int64_t bits, double quantiser,
                              int64_t stuffing_bits) {
  Picture& picture = pictures_[index];
  picture.coded = true;
  spent_bits_ += static_cast<double>(bits);
  ++coded_;
  if (buffer_) {
    fullness_bits_ += buffer_->frame_bits - static_cast<double>(bits);
    if (buffer_->variable) fullness_bits_ = std::min(fullness_bits_, buffer_->size_bits);
  }
  bits = std::max<int64_t>(bits - stuffing_bits, 1);
  const double q = quantiser > 0 ? quantiser : picture.quantiser;
  const int t = Index(picture.type);
  if (picture.earlier_bits[0] > 0) {
    const double content = static_cast<double>(bits);
    if (picture.earlier_bits[1] <= 0 &&
        std::abs(std::log(q / picture.earlier_quantiser[0])) > 0.05) {
      // The same picture at two quantisers: the exponent where this group
      // is coded. Its references changed too, so it is only learnt from.
      const double gamma = std::log(picture.earlier_bits[0] / content) /
                           std::log(q / picture.earlier_quantiser[0]);
      gamma_[t] = std::clamp(kLearnWeight * gamma + (1 - kLearnWeight) * gamma_[t], kMinGamma,
                             kMaxGamma);
    } else {
      // How this try's pictures of the type differ from the earlier tries'
      // (their references are coded otherwise).
      remembered_scale_[t] = kLearnWeight * content / PredictFromEarlier(picture, q) +
                             (1 - kLearnWeight) * remembered_scale_[t];
    }
  }
  const double observed = static_cast<double>(bits) * std::pow(q, gamma_[t]);
  complexity_[t] = learned_[t] ? kLearnWeight * observed +
                                     (1 - kLearnWeight) * complexity_[t]
                               : observed;
  learned_[t] = true;
  // Until a B picture is coded, B sizes follow the P sizes: both are
  // predicted from the same references.
  const int b = Index(PictureType::kB);
  if (picture.type == PictureType::kP && !learned_[b]) {
    complexity_[b] = static_cast<double>(bits) * kBidirectionalToPredicted *
                     std::pow(q, gamma_[b]);
  }
}

}  // namespace mpeg2encode
