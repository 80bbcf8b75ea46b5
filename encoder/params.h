// The encoder's settings, read from the GOP parameter file (MnN.par): N and
// M on lines 2 and 3, as the launcher reads them, then the encoder's own
// lines. Lines are split as common/pipeline_formats.h says.
#ifndef STROVAN_ENCODER_PARAMS_H_
#define STROVAN_ENCODER_PARAMS_H_

#include <cstdint>
#include <string>

#include "status.h"

namespace mpeg2encode {

// Settings read from the parameter file; see README.md for the line layout.
struct EncoderParams {
  int frames_per_group = 0;  // N, line 2.
  int anchor_distance = 0;   // M, line 3: M-1 B pictures between anchors.
  int width = 0;             // Luma samples per line, even.
  int height = 0;            // Luma lines, even.
  int frame_rate_num = 0;    // Frames per second is num/den.
  int frame_rate_den = 1;
  int64_t bit_rate = 0;         // Bits per second.
  int64_t vbv_buffer_bits = 0;  // 0 picks the encoder's default size.
  int threads = 0;  // Slice threads, optional line 8; 0 chooses automatically.
};

// Reads and validates the parameter file at `path`. Fails with a message
// naming the file, the line and the value when the file cannot be read, a
// required line is missing, a value is not a number, or a value is out of
// its range (N >= 1, 1 <= M <= N, even positive picture size, positive
// frame rate and bit rate, 0 to 64 threads). Line 8, the thread count, may
// be left out.
StatusOr<EncoderParams> ReadParams(const std::string& path);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_PARAMS_H_
