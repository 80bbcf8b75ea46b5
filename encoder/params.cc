#include "params.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "common/block.h"
#include "common/decimal.h"
#include "common/io.h"
#include "common/pipeline_formats.h"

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
};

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
  params.level = strovan::LowestLevel(params.width, params.height,
                                      params.rate.coded.code, params.bit_rate);
  if (params.level == nullptr) {
    const strovan::Mpeg2Level& top =
        strovan::kMainProfileLevels[std::size(strovan::kMainProfileLevels) - 1];
    const std::string problem =
        strovan::PictureProblem(params.width, params.height, params.rate);
    return Status::Error(
        path + ": " +
        (problem.empty()
             ? "a bit rate of " + std::to_string(params.bit_rate) +
                   " bit/s is more than MPEG-2 Main profile codes (" +
                   std::to_string(top.maxBitRate) + " at most)"
             : problem));
  }
  return params;
}

}  // namespace mpeg2encode
