#include "frames.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/pipeline_formats.h"
#include "common/unique_fd.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace mpeg2encode {
namespace {

// Reads plane file `name` (exactly `width` x `height` bytes) into rows of
// `width` bytes spaced `stride` apart starting at `dst`. When the rows are
// contiguous one read fills the plane; otherwise readv scatters the file
// into the padded rows, so no bounce buffer is needed either way.
Status ReadPlane(const std::string& name, int width, int height, int stride,
                 uint8_t* dst) {
  const strovan::UniqueFd file(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return Status::Error("cannot open plane file " + name + ": " +
                         strerror(errno));
  }
  const int fd = file.get();
  const int64_t expected = static_cast<int64_t>(width) * height;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return Status::Error("cannot stat plane file " + name + ": " +
                         strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size != expected) {
    return Status::Error(
        "plane file " + name + " holds " + std::to_string(st.st_size) +
        " bytes, expected " + std::to_string(expected) + " (" +
        std::to_string(width) + "x" + std::to_string(height) + ")");
  }

  std::vector<iovec> rows;
  if (stride == width) {
    rows.push_back({dst, static_cast<size_t>(expected)});
  } else {
    rows.reserve(height);
    for (int y = 0; y < height; ++y) {
      rows.push_back({dst + static_cast<ptrdiff_t>(y) * stride,
                      static_cast<size_t>(width)});
    }
  }
  size_t next = 0;  // First row not yet complete.
  int64_t total = 0;
  while (next < rows.size()) {
    const int batch =
        static_cast<int>(std::min<size_t>(rows.size() - next, IOV_MAX));
    const ssize_t got = readv(fd, &rows[next], batch);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Error("cannot read plane file " + name + ": " +
                           strerror(errno));
    }
    if (got == 0) {
      return Status::Error("plane file " + name + " ended after " +
                           std::to_string(total) + " bytes, expected " +
                           std::to_string(expected));
    }
    total += got;
    // Skip the rows this read completed and trim a partly filled one.
    size_t left = static_cast<size_t>(got);
    while (left > 0 && left >= rows[next].iov_len) {
      left -= rows[next].iov_len;
      ++next;
    }
    if (left > 0) {
      rows[next].iov_base = static_cast<uint8_t*>(rows[next].iov_base) + left;
      rows[next].iov_len -= left;
    }
  }
  return Status();
}

}  // namespace

FrameRange GroupFrames(int group, int frames_per_group, int anchor_distance) {
  return FrameRange{
      strovan::FirstFrame(group, frames_per_group, anchor_distance),
      strovan::LastFrame(group, frames_per_group, anchor_distance)};
}

Status ReadFramePlanes(int64_t number, AVFrame* frame) {
  static constexpr char kPlanes[] = {'Y', 'U', 'V'};
  for (int i = 0; i < 3; ++i) {
    const int width = i == 0 ? frame->width : frame->width / 2;
    const int height = i == 0 ? frame->height : frame->height / 2;
    Status status = ReadPlane(strovan::PlaneFileName(number, kPlanes[i]), width, height,
                              frame->linesize[i], frame->data[i]);
    if (!status.ok()) return status;
  }
  return Status();
}

}  // namespace mpeg2encode
