#include "params.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace mpeg2encode {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// Reads a decimal integer the way "%d"/"%lld" scanning does (leading white
// space, optional sign, digits) from `*p`, advancing `*p` past the digits.
// Returns false when there are no digits or the value does not fit in
// [min, max]; `*out_of_range` tells the two apart.
bool ScanInteger(const char** p, int64_t min, int64_t max, int64_t* value,
                 bool* out_of_range) {
  const char* s = *p;
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  // Accumulate as a negative number so INT64_MIN stays representable.
  int64_t v = 0;
  *out_of_range = false;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    const int digit = *s - '0';
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      *out_of_range = true;
    } else {
      v = v * 10 - digit;
    }
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) *out_of_range = true;
    v = -v;
  }
  *p = s;
  if (*out_of_range || v < min || v > max) {
    *out_of_range = true;
    return false;
  }
  *value = v;
  return true;
}

// The start of `line` without its newline, shortened for error messages.
std::string Quote(const std::string& line) {
  std::string text = line.substr(0, line.find_first_of("\r\n"));
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return "\"" + text + "\"";
}

enum class Kind { kInt, kInt64, kRate };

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
};

}  // namespace

StatusOr<EncoderParams> ReadParams(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
  if (!file) {
    return Status::Error("cannot open parameter file " + path + ": " +
                         strerror(errno));
  }
  // Line pieces exactly as fgets with the launcher's buffer returns them.
  std::vector<std::string> lines;
  char buffer[kParLineBuffer];
  const size_t wanted = 1 + std::size(kFields);
  while (lines.size() < wanted &&
         fgets(buffer, sizeof(buffer), file.get()) != nullptr) {
    lines.emplace_back(buffer);
  }
  if (ferror(file.get())) {
    return Status::Error("cannot read parameter file " + path + ": " +
                         strerror(errno));
  }

  EncoderParams params;
  int64_t values[std::size(kFields)] = {};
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
    const std::string& line = lines[line_number - 1];
    const char* p = line.c_str();
    bool out_of_range = false;
    if (!ScanInteger(&p, field.min, field.max, &values[i], &out_of_range)) {
      if (out_of_range) {
        return Status::Error(where + ": " + Quote(line) + " is out of range " +
                             std::to_string(field.min) + ".." +
                             std::to_string(field.max));
      }
      return Status::Error(where + ": expected a number, found " + Quote(line));
    }
    if (field.kind == Kind::kRate) {
      int64_t den = 1;
      if (*p == '/') {
        ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p)) ||
            !ScanInteger(&p, 1, kIntMax, &den, &out_of_range)) {
          return Status::Error(where +
                               ": expected a frame rate such as 25 "
                               "or 30000/1001, found " +
                               Quote(line));
        }
      }
      params.frame_rate_den = static_cast<int>(den);
    }
  }
  params.frames_per_group = static_cast<int>(values[0]);
  params.anchor_distance = static_cast<int>(values[1]);
  params.width = static_cast<int>(values[2]);
  params.height = static_cast<int>(values[3]);
  params.frame_rate_num = static_cast<int>(values[4]);
  params.bit_rate = values[5];
  params.threads = static_cast<int>(values[6]);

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
  return params;
}

}  // namespace mpeg2encode
