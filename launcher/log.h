// The launcher's log: progress lines on standard output, error lines on
// standard error, each beginning with the program name.
#pragma once

#include <ctime>
#include <string>

namespace strovan {

// The name the launcher prints in front of its messages.
inline constexpr const char* progName = "Strovan";

// Makes every line of standard output reach it when written, also when it
// is a file or a pipe, as under a service manager. Call it first.
void LogLineByLine();

// Writes "Strovan: <message>" and a newline on standard error, as one write.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "Strovan: <message>" and a newline on standard output.
void LogProgress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calendar text of `t` in the fixed form "Wed Jun 30 21:49:08 1993\n"
// (24 characters and a newline), produced thread-safely.
std::string CalendarText(std::time_t t);

// Ends the whole process with `status` from any thread: flushes standard
// output and error, then leaves without running static destructors, so that
// no other thread can trip over a destroyed object.
[[noreturn]] void ExitProcess(int status);

}  // namespace strovan
