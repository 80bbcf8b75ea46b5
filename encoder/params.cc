#include "params.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "common/block.h"
#include "common/decimal.h"
#include "common/io.h"
#include "common/pipeline_formats.h"
#include "effort.h"

namespace mpeg2encode {
namespace {

// The start of `line` without its newline, shortened for error messages.
std::string Quote(std::string_view line) {
  std::string text(line.substr(0, line.find_first_of("\r\n")));
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "\"" + text + "\"";
}

// A rate is "num" or "num/den", an aspect "num:den".
enum class Kind { kInt, kInt64, kRate, kAspect };

struct Field {
  const char* name;
  Kind kind;
  int64_t min;
  int64_t max;
  bool optional = false;  // may be left out at the end of the file
};

// Lines 2, 3, ... of the file in order; line 1 is the title.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const Field kFields[] = {
    {"frames per group N", Kind::kInt, 1, kIntMax},
    {"anchor distance M", Kind::kInt, 1, kIntMax},
    // MPEG-2 codes sizes in 14 bits; 4:2:0 planes need even sizes.
    {"picture width", Kind::kInt, 2, 16382},
    {"picture height", Kind::kInt, 2, 16382},
    {"frame rate", Kind::kRate, 1, kIntMax},
    {"bit rate", Kind::kInt64, 1, kInt64Max},
    // More than a handful of slice threads buys nothing for MPEG-2.
    {"encoder threads", Kind::kInt, 0, 64, true},
    {"sample aspect ratio", Kind::kAspect, 0, kIntMax, true},
    {"field order", Kind::kInt, 0, 2, true},
    {"clip frames", Kind::kInt64, 0, kInt64Max, true},
    {"effort", Kind::kInt, 0, kBestEffort, true},
    {"maximum bit rate", Kind::kInt64, 0, kInt64Max, true},
    {"VBV buffer size", Kind::kInt64, 0, kInt64Max, true},
    {"constant rate", Kind::kInt, 0, 1, true},
    {"job id", Kind::kInt64, 0, kInt64Max, true},
};

// The sequence header codes the bit rate in units of 400 bit/s and the
// buffer in units of 16384 bits.
constexpr int64_t kBitRateUnit = 400;
constexpr int64_t kBufferUnit = 16384;
// vbv_delay counts a 90 kHz clock in 16 bits, 0xFFFF meaning "not coded".
constexpr int64_t kMaxVbvDelayTicks = 0xFFFE;

// Bits one coded frame period brings in at `bit_rate`.
double FrameBits(const EncoderParams& params, int64_t bit_rate) {
  return static_cast<double>(bit_rate) * params.rate.coded.den / params.rate.coded.num;
}

}  // namespace

StatusOr<EncoderParams> ReadParams(const std::string& path) {
  const size_t wanted = 1 + std::size(kFields);
  // Nothing beyond the lines read can matter.
  std::string text;
  if (!strovan::ReadFileText(path, &text, wanted * strovan::kMaxText)) {
    return Status::Error("cannot open parameter file " + path + ": " +
                         strerror(errno));
  }
  const std::vector<std::string_view> lines =
      strovan::ParameterLines(text, wanted);

  EncoderParams params;
  int64_t values[std::size(kFields)] = {};
  int64_t denominators[std::size(kFields)] = {};
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const Field& field = kFields[i];
    const int line_number = static_cast<int>(i) + 2;
    const std::string where =
        path + " line " + std::to_string(line_number) + " (" + field.name + ")";
    if (static_cast<size_t>(line_number) > lines.size()) {
      if (field.optional) break;
      return Status::Error(path + " has " + std::to_string(lines.size()) +
                           " lines; line " + std::to_string(line_number) +
                           " must hold the " + field.name);
    }
    const std::string_view line = lines[line_number - 1];
    size_t used = 0;
    long long value = 0;
    const strovan::ScanResult scanned =
        strovan::ScanInteger(line, field.min, field.max, &value, &used);
    if (scanned == strovan::ScanResult::kOutOfRange) {
      return Status::Error(where + ": " + Quote(line) + " is out of range " +
                           std::to_string(field.min) + ".." +
                           std::to_string(field.max));
    }
    if (scanned == strovan::ScanResult::kNoNumber) {
      return Status::Error(where + ": expected a number, found " + Quote(line));
    }
    values[i] = value;
    if (field.kind == Kind::kRate || field.kind == Kind::kAspect) {
      const char separator = field.kind == Kind::kRate ? '/' : ':';
      long long den = field.kind == Kind::kRate ? 1 : 0;
      const std::string_view rest = line.substr(used);
      if (field.kind == Kind::kAspect || (!rest.empty() && rest[0] == separator)) {
        if (rest.size() < 2 || rest[0] != separator || rest[1] < '0' || rest[1] > '9' ||
            strovan::ScanInteger(rest.substr(1), field.min, kIntMax, &den) !=
                strovan::ScanResult::kNumber) {
          return Status::Error(where + ": expected " +
                               (field.kind == Kind::kRate
                                    ? "a frame rate such as 25 or 30000/1001"
                                    : "a sample aspect ratio such as 1:1 or 64:45") +
                               ", found " + Quote(line));
        }
      }
      denominators[i] = den;
    }
  }
  params.frames_per_group = static_cast<int>(values[0]);
  params.anchor_distance = static_cast<int>(values[1]);
  params.width = static_cast<int>(values[2]);
  params.height = static_cast<int>(values[3]);
  params.frame_rate_num = static_cast<int>(values[4]);
  params.frame_rate_den = static_cast<int>(denominators[4]);
  params.bit_rate = values[5];
  params.threads = static_cast<int>(values[6]);
  params.sar_num = static_cast<int>(values[7]);
  params.sar_den = static_cast<int>(denominators[7]);
  params.field_order = static_cast<strovan::FieldOrder>(values[8]);
  params.clip_frames = values[9];
  params.effort = static_cast<int>(values[10]);
  params.max_bit_rate = values[11];
  params.vbv_buffer_bits = values[12];
  params.constant_rate = values[13] != 0;
  params.job_id = values[14];

  if (params.anchor_distance > params.frames_per_group) {
    return Status::Error(
        path + ": anchor distance M=" + std::to_string(params.anchor_distance) +
        " exceeds frames per group N=" +
        std::to_string(params.frames_per_group));
  }
  if (params.width % 2 != 0 || params.height % 2 != 0) {
    return Status::Error(path + ": picture size " +
                         std::to_string(params.width) + "x" +
                         std::to_string(params.height) +
                         " must be even in both directions for 4:2:0 planes");
  }
  strovan::PlanFrameRate(params.frame_rate_num, params.frame_rate_den,
                         &params.rate);
  params.aspect_code = strovan::ClosestAspectCode(
      params.width, params.height, params.sar_num, params.sar_den);
  if (params.max_bit_rate != 0 && params.max_bit_rate < params.bit_rate) {
    return Status::Error(path + " line 13 (maximum bit rate): " +
                         std::to_string(params.max_bit_rate) +
                         " is below the bit rate " + std::to_string(params.bit_rate) +
                         " of line 7");
  }
  if (params.constant_rate && params.max_bit_rate != 0 &&
      params.max_bit_rate != params.bit_rate) {
    return Status::Error(path + " line 13 (maximum bit rate): a constant-rate stream (line 15) "
                         "runs at its bit rate; give 0 or " + std::to_string(params.bit_rate));
  }
  const int64_t peak_rate = std::max(params.bit_rate, params.max_bit_rate);
  params.level = strovan::LowestLevel(params.width, params.height,
                                      params.rate.coded.code, peak_rate);
  // A larger buffer than the level allows needs a higher level.
  while (params.level != nullptr && params.vbv_buffer_bits > params.level->vbvBufferBits) {
    const strovan::Mpeg2Level* end = std::end(strovan::kMainProfileLevels);
    params.level = params.level + 1 == end ? nullptr : params.level + 1;
  }
  if (params.level == nullptr && params.vbv_buffer_bits > 0 &&
      strovan::LowestLevel(params.width, params.height, params.rate.coded.code, peak_rate)) {
    return Status::Error(path + " line 14 (VBV buffer size): " +
                         std::to_string(params.vbv_buffer_bits) +
                         " bits is more than MPEG-2 Main profile holds (" +
                         std::to_string(std::rbegin(strovan::kMainProfileLevels)->vbvBufferBits) +
                         " at most)");
  }
  if (params.level == nullptr) {
    const strovan::Mpeg2Level& top =
        strovan::kMainProfileLevels[std::size(strovan::kMainProfileLevels) - 1];
    const std::string problem =
        strovan::PictureProblem(params.width, params.height, params.rate);
    return Status::Error(
        path + ": " +
        (problem.empty()
             ? "a bit rate of " + std::to_string(peak_rate) +
                   " bit/s is more than MPEG-2 Main profile codes (" +
                   std::to_string(top.maxBitRate) + " at most)"
             : problem));
  }
  const BufferPlan plan = PlanBuffer(params);
  if (plan.bit_rate < kBitRateUnit) {
    return Status::Error(path + ": a buffered stream needs a bit rate of at least " +
                         std::to_string(kBitRateUnit) + " bit/s (line " +
                         (params.constant_rate ? "7" : "13") + ")");
  }
  // Each group starts with the buffer three quarters full and must find room
  // there for its first picture and its last frame's share.
  if (static_cast<double>(plan.buffer_bits) < 2 * FrameBits(params, plan.bit_rate)) {
    return Status::Error(path + " line 14 (VBV buffer size): a buffer of " +
                         std::to_string(plan.buffer_bits) + " bits holds less than two frames at " +
                         std::to_string(plan.bit_rate) + " bit/s; give at least " +
                         std::to_string(static_cast<int64_t>(
                             std::ceil(2 * FrameBits(params, plan.bit_rate) / kBufferUnit)) *
                         kBufferUnit));
  }
  return params;
}

BufferPlan PlanBuffer(const EncoderParams& params) {
  BufferPlan plan;
  // Every stream keeps the buffer its header signals: without lines 13-15,
  // the level's largest rate and buffer, which a picture larger than that
  // buffer would still break.
  plan.asked = params.max_bit_rate != 0 || params.vbv_buffer_bits != 0 || params.constant_rate;
  plan.constant_rate = params.constant_rate;
  const int64_t rate = params.constant_rate     ? params.bit_rate
                       : params.max_bit_rate != 0 ? params.max_bit_rate
                                                  : params.level->maxBitRate;
  plan.bit_rate = rate / kBitRateUnit * kBitRateUnit;
  int64_t buffer =
      params.vbv_buffer_bits != 0 ? params.vbv_buffer_bits : params.level->vbvBufferBits;
  // A constant-rate stream codes each picture's vbv_delay, which cannot say
  // more than 0xFFFE ticks: a larger buffer could never be filled.
  if (plan.constant_rate) {
    buffer = std::min<int64_t>(buffer, plan.bit_rate * kMaxVbvDelayTicks / 90000);
  }
  plan.buffer_bits = buffer / kBufferUnit * kBufferUnit;
  return plan;
}

}  // namespace mpeg2encode
