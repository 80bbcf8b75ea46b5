// Encoding one group of pictures with libavcodec's MPEG-2 encoder.
#ifndef STROVAN_ENCODER_ENCODE_H_
#define STROVAN_ENCODER_ENCODE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "frames.h"
#include "output.h"
#include "params.h"
#include "status.h"

namespace mpeg2encode {

// What a successful group encode produced.
struct GroupResult {
  int64_t pictures = 0;  // Pictures written, equal to the group's frames.
  int64_t bytes = 0;     // Bytes written to the output.
  // One line per picture in coded order: "<frame> <type> <bytes> <qscale>".
  std::string picture_report;
};

// Asked between pictures; true abandons the group.
using AbandonCheck = std::function<bool()>;

// Routes libavcodec's log into a buffer instead of standard error, keeping
// the last error-level line for failure messages, and forgets the line a
// previous group left. Call before each EncodeGroup.
void CaptureLibavLog();

// Encodes source frames `range` (plane files in the working directory) as
// one closed GOP that starts with a sequence header and an I picture, and
// appends the elementary stream to `out`. The stream of one group decodes
// on its own, and the streams of consecutive groups concatenate into one
// valid stream. Fails on unreadable planes, encoder errors or write errors,
// and when `abandoned` (if set) returns true before a picture.
Status EncodeGroup(const EncoderParams& params, const FrameRange& range,
                   AtomicOutput* out, GroupResult* result,
                   const AbandonCheck& abandoned = nullptr);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_ENCODE_H_
