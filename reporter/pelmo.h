// Pelmo, the current-value reporter: serves the integer held in the file
// "current" of the working directory to one client on a fixed port.
#pragma once

namespace strovan {

// The port Pelmo listens on.
inline constexpr int kPelmoPort = 8792;

// The file whose leading integer Pelmo reports, in the working directory.
inline constexpr const char* kCurrentFile = "current";

// Opens `path`, reads its leading integer into *value by the rule of
// ScanInt (common/decimal.h) and closes it again. Only the first 1023 bytes are looked at. Returns
// false when the file cannot be opened; a file that does not begin with an
// integer, or cannot be read, leaves *value as it was and still returns
// true.
bool ReadCurrent(const char* path, int* value);

// Like ReadCurrent, but when `path` cannot be opened, tries again without
// limit until it can. It sleeps between tries and wakes at once when an
// entry of the working directory is created, renamed into it or changes its
// attributes, so a missing file costs next to no processor time and is
// read within a few milliseconds of its appearance.
void WaitAndReadCurrent(const char* path, int* value);

// Runs Pelmo: listens on kPelmoPort, accepts one client and answers each of
// its requests with a block holding the current value, read from "current"
// before the request is awaited. Progress goes to standard output, a line
// at a time; failures are reported on standard error. Returns the exit status when it stops serving: 0 when the client
// closed the connection, 1 when the port cannot be opened, the accept
// fails, or a receive or send fails.
int RunPelmo();

}  // namespace strovan
