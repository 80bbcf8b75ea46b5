// Process-wide helpers of the launcher: its name, clock text, threads and
// process exit.
#pragma once

#include <ctime>
#include <string>

namespace strovan {

// The name the launcher prints in front of its messages.
inline constexpr const char* progName = "Strovan";

// The calendar text of `t` in the fixed form "Wed Jun 30 21:49:08 1993\n"
// (24 characters and a newline), produced thread-safely.
std::string CalendarText(std::time_t t);

// Starts `body` on a new detached thread. Returns false when the thread
// cannot be created.
bool StartDetachedThread(void (*body)());

// Ends the whole process with `status` from any thread: flushes standard
// output and error, then leaves without running static destructors, so that
// no other thread can trip over a destroyed object.
[[noreturn]] void ExitProcess(int status);

}  // namespace strovan
