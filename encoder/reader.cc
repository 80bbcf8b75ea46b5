#include "reader.h"

#include <utility>

extern "C" {
#include <libavcodec/defs.h>
}

namespace mpeg2encode {

FrameReader::FrameReader(int width, int height, FrameRange range, int depth,
                         Linesizes linesizes)
    : width_(width),
      height_(height),
      range_(range),
      depth_(static_cast<size_t>(depth)),
      linesizes_(linesizes),
      thread_(&FrameReader::Run, this) {}

FrameReader::~FrameReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

StatusOr<FramePtr> FrameReader::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !ready_.empty() || failed_; });
  if (ready_.empty()) return error_;
  FramePtr frame = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return frame;
}

void FrameReader::Recycle(FramePtr frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  spare_.push_back(std::move(frame));
}

StatusOr<FramePtr> FrameReader::Allocate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      FramePtr frame = std::move(spare_.back());
      spare_.pop_back();
      return frame;
    }
  }
  FramePtr frame(av_frame_alloc());
  if (!frame) return Status::Error("out of memory allocating a frame");
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width_;
  frame->height = height_;
  if (linesizes_[0] <= 0) {
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
      return Status::Error("out of memory allocating a frame");
    }
    return frame;
  }
  // One buffer per plane with the strides asked for; av_malloc aligns each
  // start as the codec's vector code wants.
  for (int i = 0; i < 3; ++i) {
    const int rows = i == 0 ? height_ : (height_ + 1) / 2;
    frame->buf[i] = av_buffer_alloc(static_cast<size_t>(linesizes_[i]) * rows +
                                    AV_INPUT_BUFFER_PADDING_SIZE);
    if (frame->buf[i] == nullptr) {
      return Status::Error("out of memory allocating a frame");
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesizes_[i];
  }
  return frame;
}

void FrameReader::Run() {
  for (int64_t number = range_.first; number <= range_.last; ++number) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock,
                    [this] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) return;
    }
    StatusOr<FramePtr> frame = Allocate();
    Status status = frame.ok() ? ReadFramePlanes(number, frame.value().get())
                               : frame.status();
    const bool ok = status.ok();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ok) {
        ready_.push_back(std::move(frame.value()));
      } else {
        error_ = std::move(status);
        failed_ = true;
      }
    }
    changed_.notify_all();
    if (!ok) return;
  }
}

}  // namespace mpeg2encode
