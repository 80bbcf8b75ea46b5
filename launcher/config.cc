#include "launcher/config.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/unique_fd.h"
#include "launcher/runtime.h"

namespace strovan {

Config config;

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Walks a text the way the "%s" and "%d" scans walk a stream.
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view text) : text_(text) {}

  // "%s": the next white-space separated token, of which the first
  // kMaxText characters are kept. False at the end of the text.
  bool Word(std::string* out) {
    SkipSpace();
    if (pos_ == text_.size()) return false;
    size_t begin = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) ++pos_;
    *out = text_.substr(begin, std::min(pos_ - begin, kMaxText));
    return true;
  }

  // "%d": an optional sign and digits after white space. On a mismatch
  // nothing but the white space is consumed; an integer beyond the int
  // range is consumed and is a mismatch too.
  bool Int(int* out) {
    SkipSpace();
    size_t end = pos_;
    if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
    if (end == text_.size() || !IsDigit(text_[end])) return false;
    while (end < text_.size() && IsDigit(text_[end])) ++end;
    bool fits = ScanInt(text_.substr(pos_, end - pos_), out);
    pos_ = end;
    return fits;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Reads one record, a host and then the given ports, stopping at the first
// value that does not match, as one scan call does.
void ScanRecord(TokenScanner& scan, std::string* host,
                std::initializer_list<int*> ports) {
  if (!scan.Word(host)) return;
  for (int* port : ports) {
    if (!scan.Int(port)) return;
  }
}

// The next line as fgets() with a kBlockSize buffer returns it: up to and
// including a newline, at most kMaxText characters. False at the end.
bool NextLine(std::string_view text, size_t* pos, std::string_view* line) {
  if (*pos >= text.size()) return false;
  size_t limit = std::min(text.size(), *pos + kMaxText);
  size_t end = *pos;
  while (end < limit && text[end] != '\n') ++end;
  if (end < limit) ++end;  // the newline belongs to the line
  *line = text.substr(*pos, end - *pos);
  *pos = end;
  return true;
}

// Reads a small file, at most `limit` bytes of it. False when it cannot be
// opened or read.
bool ReadSmallFile(const std::string& path, std::string* out,
                   size_t limit = SIZE_MAX) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  char chunk[4096];
  while (out->size() < limit) {
    ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void ParseNetConfig(std::string_view text, Config* out) {
  TokenScanner scan(text);
  std::string ownHost;
  ScanRecord(scan, &out->vekControlCenterName, {&out->vekControlCenterPort});
  ScanRecord(scan, &out->vekVideoServerName, {&out->vekVideoServerPort});
  ScanRecord(scan, &out->vekVideoPlayerName, {&out->vekVideoPlayerPort});
  ScanRecord(scan, &ownHost,
             {&out->strovanCmdPort, &out->strovanDataPort, &out->strovanQueryPort});
  ScanRecord(scan, &out->vekDecName, {&out->vekDecCtrlPort, &out->vekDecCtrlAckPort});
  ScanRecord(scan, &out->vekMuxName, {&out->vekMuxPort, &out->vekMuxInitPort});
}

void ParseGopParams(std::string_view text, Config* out) {
  size_t pos = 0;
  std::string_view line;
  if (!NextLine(text, &pos, &line)) return;  // the title
  if (!NextLine(text, &pos, &line)) return;
  ScanInt(line, &out->N);
  if (!NextLine(text, &pos, &line)) return;
  ScanInt(line, &out->M);
}

void GetConfigInfo() {
  const char* home = std::getenv("VEKHOMEDIR");
  if (home == nullptr) {
    std::fprintf(stderr, "%s: VEKHOMEDIR is not assigned.\n", progName);
    home = "..";
  }
  config.vekHomeDir = home;

  std::string path = config.vekHomeDir + "/" + confName;
  std::string text;
  if (!ReadSmallFile(path, &text)) {
    std::fprintf(stderr, "%s: Error Couldn't open %s: %s\n", progName, path.c_str(),
                 std::strerror(errno));
    ExitProcess(1);
  }
  ParseNetConfig(text, &config);

  const Config& c = config;
  std::printf("%s: Vek Control Center(%s), Port(%d)\n", progName,
              c.vekControlCenterName.c_str(), c.vekControlCenterPort);
  std::printf("%s: Vek Video Server(%s), Port(%d)\n", progName,
              c.vekVideoServerName.c_str(), c.vekVideoServerPort);
  std::printf("%s: Vek Video Player(%s), Port(%d)\n", progName,
              c.vekVideoPlayerName.c_str(), c.vekVideoPlayerPort);
  std::printf("%s: Command Port(%d), Data Port(%d), Query Port(%d)\n", progName,
              c.strovanCmdPort, c.strovanDataPort, c.strovanQueryPort);
  std::printf("%s: vekDecName(%s), ctrlPort(%d) ackPort(%d)\n", progName,
              c.vekDecName.c_str(), c.vekDecCtrlPort, c.vekDecCtrlAckPort);
  std::printf("%s: vekMuxName(%s), Port(%d), InitPort(%d)\n", progName,
              c.vekMuxName.c_str(), c.vekMuxPort, c.vekMuxInitPort);
}

void GetMandN() {
  std::string text;
  // Only the first three lines matter here; the rest is the encoder's.
  if (!ReadSmallFile(gopParamName, &text, 3 * kMaxText)) {
    std::fprintf(stderr, "%s: Error Coundn't open MnN.par file\n", progName);
    ExitProcess(1);
  }
  ParseGopParams(text, &config);
  std::printf("%s: M (%d), N(%d)\n", progName, config.M, config.N);
}

}  // namespace strovan
