// The control-center stand-in: reads a clip, uploads the planes of each
// group's frames to the group's node and then sends the node the group's
// number.
#pragma once

#include <string>
#include <vector>

#include "tools/command_line.h"

namespace strovan::tools {

struct FeederOptions {
  std::string input;  // a file, or "-" for standard input
  // Positive: the input is headerless 4:2:0 frames of this size; else it
  // is a YUV4MPEG2 stream.
  int rawWidth = 0;
  int rawHeight = 0;
  int N = 15;  // frames per group
  int M = 3;   // anchor-frame distance
  // The first group to send; the clip's frames before it are skipped, so
  // that frame n of the clip is always uploaded as frame n.
  int firstGroup = 0;
  // Groups go round-robin over the nodes: group firstGroup to the first.
  std::vector<NodeAddress> nodes;
  int connectTimeoutMs = 10000;
  // Instead of feeding nodes: print the plan line (see RunFeeder) and
  // stop, or write the frames as they would be sent, without the repeats
  // that complete the last group, to this YUV4MPEG2 file and stop.
  bool planOnly = false;
  std::string convertTo;
};

// Feeds the clip to the nodes. The clip's frame rate is planned as
// PlanFrameRate says (common/pipeline_formats.h): its frames are sent as
// the coded frames of that plan, repeated or dropped as it says, with one
// line on standard error saying so when the rate or the frame count
// changes. A clip that no MPEG-2 Main-profile level holds (odd or too large
// a size, too many samples per second), or whose samples are not 8-bit
// 4:2:0, is refused with one line before anything is uploaded. For each
// group, every frame's planes are
// uploaded to the node's data port as "mid<frame>.Y", ".U" and ".V" (in
// that order, one connection each) and then the group number goes to the
// node's command port. A clip that ends inside a group is completed by
// repeating its last frame, with a note on standard error. Progress goes to
// standard error: one rewritten line on a terminal, else a line per group.
// Returns the exit status: 0 when every group was handed over; 1 after one
// line on standard error beginning with "vek-feeder: " naming what failed,
// such as the node (host:port) that could not be reached.
// With planOnly, the clip is read to its end and one line goes to standard
// output, e.g. "width=720 height=576 source_rate=25 coded_rate=25
// rate_code=3 mapping=exact repeat=1 decimate=1 sar=64:45 aspect_code=3
// field_order=tff frames=250 coded_frames=250 note=", where note holds the
// line said when the plan changes the rate or the frame count (else
// nothing), up to the end of the line.
int RunFeeder(const FeederOptions& options);

}  // namespace strovan::tools
