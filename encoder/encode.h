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
  // Times the group was coded: more than once when a try broke the buffer
  // rule (a cost worth seeing in the node's log).
  int tries = 0;
  // Times the group was coded again because it missed its budget (the
  // result is the try nearest to it).
  int corrections = 0;
};

// Asked between pictures; true abandons the group.
using AbandonCheck = std::function<bool()>;

// Routes libavcodec's log into a buffer instead of standard error, keeping
// the last error-level line for failure messages, and forgets the line a
// previous group left. Call before each EncodeGroup.
void CaptureLibavLog();

// Encodes source frames `range` (plane files in the working directory) as
// one closed GOP that starts with a sequence header and an I picture, and
// appends the elementary stream to `out`, spending about `budget_bits`
// (less where the buffer rule needs it). The stream of one group decodes
// on its own, and the streams of consecutive groups concatenate into one
// valid stream. With a buffer plan (PlanBuffer), the group begins with the
// buffer at BufferRule's start fullness and ends at or above it (exactly at
// it with constant rate, with stuffing), so any concatenation of groups in
// order holds to the buffer; a try that breaks the rule is coded again with
// fewer bits. Fails on unreadable planes, encoder errors or write errors,
// when no try keeps the rule, and when `abandoned` (if set) returns true
// before a picture.
Status EncodeGroup(const EncoderParams& params, const FrameRange& range,
                   double budget_bits, AtomicOutput* out, GroupResult* result,
                   const AbandonCheck& abandoned = nullptr);

// Where every group of a buffered stream starts and must end.
struct BufferRule {
  // The fullness, in bits, that every group's first picture finds (three
  // quarters of the buffer), and the encoder's model assumes.
  double start_bits = 0;
  // Constant rate: the group's exact size in bytes, so that the next group
  // finds the same fullness; 0 with variable rate.
  int64_t exact_bytes = 0;
  // Constant rate: how much less than start_bits the decoder may find
  // (the 90 kHz clock's rounding of vbv_delay and the byte rounding of the
  // group sizes).
  double start_slack_bits = 0;
};

// The rule for frames `range` under `plan`.
BufferRule RuleFor(const EncoderParams& params, const BufferPlan& plan, const FrameRange& range);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_ENCODE_H_
