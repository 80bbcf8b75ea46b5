// Comparing a decoded output with the frames that were fed, frame n with
// frame n: the check behind every PSNR figure the scripts report.
#pragma once

#include <string>

namespace strovan::tools {

struct CompareOptions {
  std::string output;     // YUV4MPEG2: the decoded output
  std::string reference;  // YUV4MPEG2: the frames fed, in order
  double minPsnr = 0;     // the lowest frame must reach this
};

// Pairs frame n of the output with frame n of the reference, never by
// time stamps, and prints one line on standard output:
//   "frames=250 average=45.70 lowest=42.80 lowest_frame=17"
// (average: the PSNR of the mean squared error over all samples of all
// frames; lowest: the worst frame's PSNR; 99 for identical pictures).
// Returns 0 when the check holds, else 1 after one line on standard error
// beginning with "vek-compare: ": the frame counts or sizes differ, the
// lowest frame is below minPsnr, or a frame of the output matches a
// neighbouring reference frame (n - 1 or n + 1, when it differs from frame
// n) better than its own by more than 0.5 dB: frames out of order or
// shifted.
int RunCompare(const CompareOptions& options);

}  // namespace strovan::tools
