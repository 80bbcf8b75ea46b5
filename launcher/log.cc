#include "launcher/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace strovan {

namespace {

// Formats the line whole first, so that lines of different threads never
// interleave on an unbuffered stream.
void WriteLine(FILE* stream, const char* format, va_list args) {
  char text[2048];
  int n = std::snprintf(text, sizeof text, "%s: ", progName);
  std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, args);
  std::fprintf(stream, "%s\n", text);
}

}  // namespace

void LogLineByLine() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(stderr, format, args);
  va_end(args);
}

void LogProgress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(stdout, format, args);
  va_end(args);
}

std::string CalendarText(std::time_t t) {
  char text[32];  // ctime_r needs 26 bytes
  if (::ctime_r(&t, text) == nullptr) return "???\n";
  return text;
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace strovan
