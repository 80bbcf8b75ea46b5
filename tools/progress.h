// Progress text in the manner of ffmpeg's status line.
#pragma once

#include <string>

namespace strovan::tools {

struct ProgressFigures {
  long long frames = 0;        // frames sent so far
  long long totalFrames = -1;  // -1 when not known
  long long groups = 0;        // groups handed to their node so far
  long long totalGroups = -1;  // -1 when not known
  double elapsedSeconds = 0;
};

// "frame=  120/255 group=   7/17 fps= 48.1 elapsed=00:00:02.49 eta=00:00:02.80".
// The totals and the estimate of the time left appear only when the totals
// are known; the rate, and with it the estimate, only once some time has
// passed and a frame has been sent.
std::string FormatProgress(const ProgressFigures& figures);

// "HH:MM:SS.cc" for a non-negative number of seconds.
std::string FormatDuration(double seconds);

}  // namespace strovan::tools
