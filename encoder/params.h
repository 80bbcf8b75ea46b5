// The encoder's settings, read from the GOP parameter file (MnN.par): N and
// M on lines 2 and 3, as the launcher reads them, then the encoder's own
// lines. Lines are split as common/pipeline_formats.h says.
#ifndef STROVAN_ENCODER_PARAMS_H_
#define STROVAN_ENCODER_PARAMS_H_

#include <cstdint>
#include <string>

#include "common/pipeline_formats.h"
#include "status.h"

namespace mpeg2encode {

// Settings read from the parameter file; see README.md for the line layout.
struct EncoderParams {
  int frames_per_group = 0;  // N, line 2.
  int anchor_distance = 0;   // M, line 3: M-1 B pictures between anchors.
  int width = 0;             // Luma samples per line, even.
  int height = 0;            // Luma lines, even.
  int frame_rate_num = 0;    // The clip's frames per second, num/den.
  int frame_rate_den = 1;
  // How that rate is coded; the frames in the plane files are the coded
  // frames (the feeder has repeated or dropped them).
  strovan::RatePlan rate;
  int64_t bit_rate = 0;         // Bits per second.
  int threads = 0;  // Slice threads, optional line 8; 0: the CPUs it may use.
  // Sample aspect ratio, optional line 9; 0:0 is unknown (square).
  int sar_num = 0;
  int sar_den = 0;
  int aspect_code = 1;  // The MPEG-2 aspect code it gets.
  // Optional line 10.
  strovan::FieldOrder field_order = strovan::FieldOrder::kProgressive;
  // Optional line 11: the clip's coded frames; the last group codes only
  // those. 0: every frame of every group.
  int64_t clip_frames = 0;
  // Optional line 12: how hard the encoder works for each picture, from
  // kFastestEffort to kBestEffort (effort.h); 0 on the line means
  // kDefaultEffort.
  int effort = 0;
  // Optional lines 13-15: what the stream is meant for. 0 leaves each to
  // the level's ceiling; when all three are 0 the stream is variable rate
  // with the level's largest rate and buffer, as without the lines.
  int64_t max_bit_rate = 0;     // Line 13, bits per second.
  int64_t vbv_buffer_bits = 0;  // Line 14, bits.
  bool constant_rate = false;   // Line 15: coded at exactly line 7's rate.
  // Optional line 16: the job the file belongs to; a group's side file
  // naming another job is refused. 0: none.
  int64_t job_id = 0;
  // The lowest Main-profile level that holds the stream.
  const strovan::Mpeg2Level* level = nullptr;
};

// The video buffering verifier the stream is held to, from lines 13-15.
struct BufferPlan {
  // Every stream keeps the buffer its header signals; without lines 13-15
  // that is the level's largest rate and buffer. `asked`: lines 13-15 ask
  // for this buffer. A group that cannot keep a buffer asked for fails; one
  // nobody asked for is coded as near as it comes.
  bool asked = false;
  bool constant_rate = false;
  // The rate the sequence header signals, a multiple of 400 bit/s: the
  // maximum (variable rate) or the rate itself (constant rate).
  int64_t bit_rate = 0;
  // The buffer the header signals, a multiple of 16384 bits.
  int64_t buffer_bits = 0;
};

// The buffer plan of `params` (already validated by ReadParams).
BufferPlan PlanBuffer(const EncoderParams& params);

// Reads and validates the parameter file at `path`. Fails with a message
// naming the file, the line and the value when the file cannot be read, a
// required line is missing, a value is not a number, or a value is out of
// its range (N >= 1, 1 <= M <= N, even positive picture size, positive
// frame rate and bit rate, 0 to 64 threads, an aspect n:d, a field order
// 0..2, clip frames >= 0, effort 0..kBestEffort, a maximum bit rate not
// below the bit rate, a VBV buffer that holds two frames at the rate it is
// filled, constant rate 0 or 1, a job id >= 0), or when no MPEG-2
// Main-profile level holds the picture size at the coded rate and the bit
// rate (the maximum one when given) or the buffer. Lines 8 to 16 may be
// left out from any line on.
StatusOr<EncoderParams> ReadParams(const std::string& path);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_PARAMS_H_
