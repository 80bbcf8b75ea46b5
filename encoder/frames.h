// Which source frames a group holds, and reading them into encoder frames.
#ifndef STROVAN_ENCODER_FRAMES_H_
#define STROVAN_ENCODER_FRAMES_H_

#include <cstdint>
#include <string>

#include "status.h"

struct AVFrame;

namespace mpeg2encode {

// Inclusive range of source frame numbers.
struct FrameRange {
  int64_t first = 0;
  int64_t last = -1;
  int64_t count() const { return last - first + 1; }
};

// Frames of group `group` (>= 0) for N = `frames_per_group` and
// M = `anchor_distance` (1 <= M <= N): group g ends at (g+1)*N - M and
// starts right after group g-1; group 0 starts at frame 0. Every argument
// fits in an int, so the 64-bit products cannot overflow.
FrameRange GroupFrames(int64_t group, int frames_per_group,
                       int anchor_distance);

// Name of the file holding plane `plane` ('Y', 'U' or 'V') of `frame`.
std::string PlaneFileName(int64_t frame, char plane);

// Fills the three planes of `frame` (YUV420P, width and height already set,
// buffers allocated) from the plane files of source frame `number` in the
// working directory. Each file must be exactly one plane in size; the data
// is read straight into the frame buffers.
Status ReadFramePlanes(int64_t number, AVFrame* frame);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_FRAMES_H_
