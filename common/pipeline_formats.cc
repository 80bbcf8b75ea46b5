#include "common/pipeline_formats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <initializer_list>

#include "common/block.h"
#include "common/decimal.h"

namespace strovan {

bool ValidGopShape(int N, int M) { return N >= 1 && M >= 1 && M <= N; }

std::int64_t FirstFrame(std::int64_t g, int N, int M) {
  if (g == 0) return 0;
  return g * N - M + 1;
}

std::int64_t LastFrame(std::int64_t g, int N, int M) { return (g + 1) * N - M; }

std::int64_t GroupOfFrame(std::int64_t frame, int N, int M) {
  // Frames gN-M+1 .. gN+N-M shifted by M-1 are gN .. gN+N-1; the frames of
  // group 0 shift to below N as well.
  return (frame + M - 1) / N;
}

std::int64_t GroupsForFrames(std::int64_t frames, int N, int M) {
  return GroupOfFrame(frames - 1, N, M) + 1;
}

std::int64_t RepeatsToCompleteGroup(std::int64_t lastFrame, int N, int M) {
  return LastFrame(GroupOfFrame(lastFrame, N, M), N, M) - lastFrame;
}

std::string PlaneFileName(std::int64_t frame, char plane) {
  char name[32];
  std::snprintf(name, sizeof name, "mid%lld.%c", static_cast<long long>(frame), plane);
  return name;
}

std::string EncodedGroupFileName(int g) {
  char name[32];
  std::snprintf(name, sizeof name, "m%03d.m2v", g);
  return name;
}

std::string SideFileName(int g) {
  char name[32];
  std::snprintf(name, sizeof name, "pskfile%02d", g);
  return name;
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks a configuration text token by token.
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}

  // The next white-space separated token, of which the first kMaxText
  // characters are kept. False at the end of the text.
  bool Word(std::string* out) {
    SkipSpace();
    if (pos_ == text_.size()) return false;
    size_t begin = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) ++pos_;
    *out = text_.substr(begin, std::min(pos_ - begin, kMaxText));
    return true;
  }

  // A decimal integer that fits an int. On a mismatch nothing but the
  // white space is consumed; an integer beyond the int range is consumed
  // and is a mismatch too.
  bool Int(int* out) {
    SkipSpace();
    long long value = 0;
    size_t used = 0;
    ScanResult r = ScanInteger(text_.substr(pos_), INT_MIN, INT_MAX, &value, &used);
    if (r == ScanResult::kNoNumber) return false;
    pos_ += used;
    if (r != ScanResult::kNumber) return false;
    *out = static_cast<int>(value);
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Reads one record, a host and then the given ports, stopping at the first
// value that does not match. True when the whole record was read.
bool ScanRecord(TokenScanner& scan, std::string* host, std::initializer_list<int*> ports) {
  if (!scan.Word(host)) return false;
  for (int* port : ports) {
    if (!scan.Int(port)) return false;
  }
  return true;
}

}  // namespace

int ParseNetConfig(std::string_view text, NetConfig* out) {
  TokenScanner scan(text);
  // Every record is read, whole or not, as the records follow each other.
  const bool whole[] = {
      ScanRecord(scan, &out->vekControlCenterName, {&out->vekControlCenterPort}),
      ScanRecord(scan, &out->vekVideoServerName, {&out->vekVideoServerPort}),
      ScanRecord(scan, &out->vekVideoPlayerName, {&out->vekVideoPlayerPort}),
      ScanRecord(scan, &out->strovanHostName,
                 {&out->strovanCmdPort, &out->strovanDataPort, &out->strovanQueryPort}),
      ScanRecord(scan, &out->vekDecName, {&out->vekDecCtrlPort, &out->vekDecCtrlAckPort}),
      ScanRecord(scan, &out->vekMuxName, {&out->vekMuxPort, &out->vekMuxInitPort}),
  };
  int records = 0;
  while (records < 6 && whole[records]) ++records;
  return records;
}

std::vector<std::string_view> ParameterLines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (lines.size() < count && pos < text.size()) {
    const size_t limit = std::min(text.size(), pos + kMaxText);
    size_t end = pos;
    while (end < limit && text[end] != '\n') ++end;
    if (end < limit) ++end;  // the newline belongs to the line
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

void ParseGopParams(std::string_view text, GopShape* out) {
  std::vector<std::string_view> lines = ParameterLines(text, 3);
  if (lines.size() > 1) ScanInt(lines[1], &out->N);
  if (lines.size() > 2) ScanInt(lines[2], &out->M);
}

}  // namespace strovan
