// The control center, the multiplexer and the decoder in one program: reads
// a clip, hands each group to the node expected to finish it first, takes
// the nodes' acknowledgements and deliveries, sends a group again when its
// node fails, and writes the groups into one stream in group order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dispatch_timeouts.h"

namespace strovan::tools {

// A node as the dispatcher reaches it.
struct DispatchNode {
  std::string host;
  int dataPort = 0;
  int cmdPort = 0;
  int queryPort = 0;
};

// Reads "host:dataport:cmdport:queryport" with ports in 1..65535. Returns
// false otherwise.
bool ParseDispatchNode(std::string_view text, DispatchNode* out);

// Reads a node's own network configuration text (Zandry.conf): record 4
// gives its host and its command, data and query ports. Returns false with
// *error set when that record is not whole.
bool DispatchNodeFromConf(std::string_view text, DispatchNode* out, std::string* error);

inline constexpr size_t kDefaultMemoryBytes = size_t{1024} << 20;
inline constexpr int kDefaultQueueDepth = 2;
inline constexpr int kDefaultMaxHeldGroups = 64;

struct DispatchOptions {
  std::string input;  // a file, or "-" for standard input
  // Positive: the input is headerless 4:2:0 frames of this size; else it
  // is a YUV4MPEG2 stream.
  int rawWidth = 0;
  int rawHeight = 0;
  int N = 15;
  int M = 3;
  int firstGroup = 0;
  std::vector<DispatchNode> nodes;
  int muxPort = 0;     // where the nodes deliver (their Zandry.conf, record 6)
  int ackPort = 0;     // where they acknowledge (record 5, second port)
  std::string output;  // the stream; "-" for standard output
  // The raw frames of the groups read and not yet delivered, kept so that
  // a group can be sent again, at most this many bytes (at least one group
  // is always held).
  size_t memoryBytes = kDefaultMemoryBytes;
  // Groups of raw planes a node holds at most: the one it encodes and
  // those uploaded behind it.
  int queueDepth = kDefaultQueueDepth;
  // Groups delivered but not yet written, as a group before them is still
  // missing, at most; reading waits beyond it.
  int maxHeldGroups = kDefaultMaxHeldGroups;
  double deadlineFloorSeconds = kDeadlineFloorSeconds;
  double sendTimeoutSeconds = kUploadSendTimeoutSeconds;
  double queryTimeoutSeconds = kNodeQueryTimeoutSeconds;
  double backoffSeconds = kFirstBackoffSeconds;
  double giveUpSeconds = kGiveUpSeconds;
  double drainSeconds = kDrainSeconds;
};

// Runs the farm until every group of the clip is written, or given up when
// no node is left. Progress and every recovery go to standard error, each
// line beginning with "vek-dispatch: "; the summary names the groups
// written, the latency from each group's last frame read to its write (a
// median and a 99th percentile), the groups sent again and the copies
// discarded. Returns the exit status: 0 when every group was written once;
// 1 when a group is missing (the line "no node left to encode groups ...:
// they could not be encoded" names them), the input or the output failed,
// or a signal stopped the run.
int RunDispatch(const DispatchOptions& options);

}  // namespace strovan::tools
