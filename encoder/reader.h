// Reading a group's frames ahead of the encoder.
#ifndef STROVAN_ENCODER_READER_H_
#define STROVAN_ENCODER_READER_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frames.h"
#include "status.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace mpeg2encode {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Reads the frames of a group on a background thread, in display order and
// at most a few frames ahead, so copying the plane files into frame buffers
// overlaps with encoding instead of stalling the encoder's threads.
class FrameReader {
 public:
  // Row strides of the Y, U and V planes; zeros: the smallest aligned ones.
  using Linesizes = std::array<int, 3>;

  // Starts reading frames `range` of `width` x `height` (YUV420P) into
  // frames laid out with `linesizes`, keeping at most `depth` (>= 1) frames
  // read and not yet taken.
  FrameReader(int width, int height, FrameRange range, int depth,
              Linesizes linesizes = {});

  // Stops the thread; frames not taken are freed.
  ~FrameReader();

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame in display order, waiting until it is read. Fails with
  // the read error of that frame; after a failure every call fails.
  StatusOr<FramePtr> Next();

  // Hands back a taken frame whose buffers nobody else references, so
  // later frames reuse them.
  void Recycle(FramePtr frame);

 private:
  // The thread's loop: read frame after frame while there is room.
  void Run();
  // A frame with writable buffers of the picture size.
  StatusOr<FramePtr> Allocate();

  const int width_;
  const int height_;
  const FrameRange range_;
  const size_t depth_;
  const Linesizes linesizes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FramePtr> ready_;   // Read, in display order.
  std::vector<FramePtr> spare_;  // Recycled, buffers writable.
  Status error_;                 // First read failure, if any.
  bool failed_ = false;          // error_ is set; no more frames.
  bool stopping_ = false;        // The destructor wants the thread out.
  std::thread thread_;           // Last: starts after the state above.
};

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_READER_H_
