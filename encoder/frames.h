// Which source frames a group holds, and reading their plane files into
// encoder frames.
#ifndef STROVAN_ENCODER_FRAMES_H_
#define STROVAN_ENCODER_FRAMES_H_

#include <cstdint>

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
// M = `anchor_distance` (1 <= M <= N), by the pipeline's frame numbering.
FrameRange GroupFrames(int group, int frames_per_group, int anchor_distance);

// Fills the three planes of `frame` (YUV420P, width and height already set,
// buffers allocated) from the plane files of source frame `number` in the
// working directory. Each file must be exactly one plane in size; the data
// is read straight into the frame buffers.
Status ReadFramePlanes(int64_t number, AVFrame* frame);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_FRAMES_H_
