// Talking to one node as its control center does: files uploaded to its
// data port, group numbers sent to its command port, its figures asked of
// its query port. Every wait on the node is bounded (farm/deadlines.h and
// the limits given).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "farm/deadlines.h"
#include "farm/frame_reader.h"
#include "farm/node_address.h"

namespace strovan::farm {

// A node's answer on its query port.
struct NodeFigures {
  double meanTime = 0;       // mean encoding time of a group, seconds
  double meanDeviation = 0;  // mean deviation of that time, seconds
  int waiting = 0;           // groups queued, the one being encoded included
};

// Reads a reply text of the form "%f %f %d". Returns false, leaving
// *figures alone, when the text has another form.
bool ParseQueryReply(std::string_view text, NodeFigures* figures);

// The largest encoding time, in seconds, taken from a node's figures: a
// figure beyond it (or not a finite non-negative number) is no figure.
inline constexpr double kLargestFigureSeconds = 24 * 3600;

// ParseQueryReply, and false also for a time that is negative, not finite
// or beyond kLargestFigureSeconds, and for a negative number of waiting
// groups: figures the farm can count with.
bool ReadNodeFigures(std::string_view reply, NodeFigures* figures);

// "mean encoding time 1.234 s, mean deviation 0.056 s, waiting groups 2".
std::string DescribeFigures(const NodeFigures& figures);

// Why an exchange with a node failed.
struct LinkFailure {
  enum class Kind {
    kNone,
    kRefused,    // nothing listens, or the peer reset: its process is gone
    kTimedOut,   // no progress within the limit: stopped, or unreachable
    kWrongRole,  // the port answers, but not as the role it was named for
    kAbandoned,  // the caller asked the upload to stop
  };
  Kind kind = Kind::kNone;
  std::string reason;  // one line, naming the port
};

// The text of a query block: the name of the job's file, which the
// dispatcher writes at each node anyway.
inline constexpr const char* kQueryText = "job.par";

class NodeLink {
 public:
  // `sendTimeoutMs`: the longest a send may move nothing; `queryTimeoutMs`:
  // the longest a query may take from connect to reply.
  NodeLink(NodeAddress address, int sendTimeoutMs, int queryTimeoutMs);

  const NodeAddress& address() const { return address_; }

  // Uploads one file named `name` to the data port: `size` bytes from
  // `bytes`, or from the file `file` at `offset` (sendfile) when `bytes` is
  // null. A cut upload is reset, never closed in order, so the node cannot
  // keep it for whole.
  bool Upload(const std::string& name, const char* bytes, int file, off_t offset, size_t size,
              LinkFailure* failure);

  // Uploads the Y, U and V planes of `count` frames numbered from
  // `firstFrame`, V last in each frame (a node starts a group once its last
  // frame's V plane exists). `frameAt(i)` gives frame i's bytes, or nullptr
  // and its offset in `file`. Stops between planes once *abort is set.
  bool UploadFrames(long long firstFrame, int count, const VideoFormat& format,
                    const std::function<const char*(int i, off_t* offset)>& frameAt, int file,
                    const std::atomic<bool>* abort, LinkFailure* failure);

  // Sends group g's number to the command port.
  bool SendCommand(int g, LinkFailure* failure);

  // Asks the query port for the node's figures. The request block holds
  // kQueryText and the sending side is closed after it: should the port be
  // a data port after all (ports given in the wrong order), its data
  // service stores an empty file by that name and closes, where an empty
  // block would have ended it; a command port ignores it. Either closes
  // without an answer: kWrongRole.
  bool Query(NodeFigures* figures, LinkFailure* failure);

  // Uploads `content` as `name` and checks that the port took it as a data
  // port does: it closes in order once the file has ended, and sends
  // nothing. A command or query port reads one block and closes with the
  // rest unread (a reset), or answers: kWrongRole. Returns once the node
  // has stored the file. The peer is watched for an early close for
  // `roleCheckMs` before the end of the file is sent; with 0 the port is
  // trusted to be a data port and not watched.
  bool UploadChecked(const std::string& name, std::string_view content, LinkFailure* failure,
                     int roleCheckMs = kRoleCheckMs);

 private:
  // Connects to `port`, resolving the host at the first connection and
  // again after a failed one (a node that comes back may have moved).
  int Connect(int port, int timeoutMs);
  // Fills *failure for a connect to `port` (`role`: "data", ...) that failed.
  void ConnectFailed(int port, const char* role, LinkFailure* failure) const;

  const NodeAddress address_;
  const int sendTimeoutMs_;
  const int queryTimeoutMs_;
  std::atomic<uint32_t> ip_{0};  // shared by the threads that use the link
};

}  // namespace strovan::farm
