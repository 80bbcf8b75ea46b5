// One node's ports as its control center uses them: uploads, commands and queries, every wait
// bounded.
#include "farm/node_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/block.h"
#include "common/figures.h"
#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/tcp.h"
#include "common/unique_fd.h"

namespace strovan::farm {

namespace {

// Takes a number up to the next blank (or the end) off the front of *text.
template <typename T>
bool TakeNumber(std::string_view* text, T* value, bool last) {
  size_t end = text->find(' ');
  if ((end == std::string_view::npos) != last || end == 0) return false;
  std::string_view token = text->substr(0, end);
  auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), *value);
  if (ec != std::errc() || stop != token.data() + token.size()) return false;
  text->remove_prefix(last ? text->size() : end + 1);
  return true;
}

bool IsFigure(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds <= kLargestFigureSeconds;
}

// The failure of a send that has just failed on a socket bounded by
// SetSendTimeout.
LinkFailure SendFailed(const std::string& what) {
  const int e = SendErrno();
  LinkFailure failure;
  // A reset shows as ENOTCONN once the connection is gone.
  failure.kind = e == ECONNRESET || e == EPIPE || e == ENOTCONN ? LinkFailure::Kind::kRefused
                                                                : LinkFailure::Kind::kTimedOut;
  failure.reason = what + " failed: " + std::strerror(e);
  return failure;
}

}  // namespace

bool ParseQueryReply(std::string_view text, NodeFigures* figures) {
  NodeFigures parsed;
  if (!TakeNumber(&text, &parsed.meanTime, false) ||
      !TakeNumber(&text, &parsed.meanDeviation, false) ||
      !TakeNumber(&text, &parsed.waiting, true)) {
    return false;
  }
  *figures = parsed;
  return true;
}

bool ReadNodeFigures(std::string_view reply, NodeFigures* figures) {
  NodeFigures parsed;
  if (!ParseQueryReply(reply, &parsed) || !IsFigure(parsed.meanTime) ||
      !IsFigure(parsed.meanDeviation) || parsed.waiting < 0) {
    return false;
  }
  *figures = parsed;
  return true;
}

std::string DescribeFigures(const NodeFigures& f) {
  return DescribeNodeFigures(f.meanTime, f.meanDeviation, f.waiting);
}

NodeLink::NodeLink(NodeAddress address, int sendTimeoutMs, int queryTimeoutMs)
    : address_(std::move(address)), sendTimeoutMs_(sendTimeoutMs), queryTimeoutMs_(queryTimeoutMs) {}

int NodeLink::Connect(int port, int timeoutMs) {
  uint32_t ip = ip_.load(std::memory_order_relaxed);
  if (ip == 0) {
    if (!ResolvePeer(address_.host.c_str(), &ip)) {
      errno = EHOSTUNREACH;
      return -1;
    }
    ip_.store(ip, std::memory_order_relaxed);
  }
  const int fd = ConnectAddress(ip, port, timeoutMs);
  if (fd < 0) {
    const int e = errno;
    ip_.store(0, std::memory_order_relaxed);
    errno = e;
  }
  return fd;
}

void NodeLink::ConnectFailed(int port, const char* role, LinkFailure* failure) const {
  failure->kind =
      errno == ECONNREFUSED ? LinkFailure::Kind::kRefused : LinkFailure::Kind::kTimedOut;
  failure->reason = std::string("cannot reach its ") + role + " port " + std::to_string(port) +
                    ": " + std::strerror(errno);
}

bool NodeLink::Upload(const std::string& name, const char* bytes, int file, off_t offset,
                      size_t size, LinkFailure* failure) {
  UniqueFd conn(Connect(address_.dataPort, kNodeConnectTimeoutMs));
  if (!conn) {
    ConnectFailed(address_.dataPort, "data", failure);
    return false;
  }
  SetSendTimeout(conn.get(), sendTimeoutMs_);
  if (!SendBlock(conn.get(), name) ||
      !(bytes ? SendAll(conn.get(), bytes, size) : SendFileRange(conn.get(), file, offset, size))) {
    *failure = SendFailed("uploading " + name);
    ResetOnClose(conn.get());
    return false;
  }
  return true;
}

bool NodeLink::UploadFrames(long long firstFrame, int count, const VideoFormat& format,
                            const std::function<const char*(int i, off_t* offset)>& frameAt,
                            int file, const std::atomic<bool>* abort, LinkFailure* failure) {
  for (int i = 0; i < count; ++i) {
    off_t at = 0;
    const char* y = frameAt(i, &at);
    const struct {
      char plane;
      size_t skip, size;
    } planes[] = {{'Y', 0, format.lumaBytes},
                  {'U', format.lumaBytes, format.chromaBytes},
                  {'V', format.lumaBytes + format.chromaBytes, format.chromaBytes}};
    for (const auto& p : planes) {
      if (abort != nullptr && abort->load(std::memory_order_acquire)) {
        failure->kind = LinkFailure::Kind::kAbandoned;
        failure->reason = "the upload was abandoned";
        return false;
      }
      if (!Upload(PlaneFileName(firstFrame + i, p.plane), y ? y + p.skip : nullptr, file,
                  at + static_cast<off_t>(p.skip), p.size, failure)) {
        return false;
      }
    }
  }
  return true;
}

bool NodeLink::SendCommand(int g, LinkFailure* failure) {
  UniqueFd conn(Connect(address_.cmdPort, kNodeConnectTimeoutMs));
  if (!conn) {
    ConnectFailed(address_.cmdPort, "command", failure);
    return false;
  }
  SetSendTimeout(conn.get(), sendTimeoutMs_);
  if (!SendBlock(conn.get(), std::to_string(g))) {
    *failure = SendFailed("sending group " + std::to_string(g));
    ResetOnClose(conn.get());
    return false;
  }
  return true;
}

bool NodeLink::Query(NodeFigures* figures, LinkFailure* failure) {
  const int port = address_.queryPort;
  UniqueFd conn(Connect(port, std::min(queryTimeoutMs_, kNodeConnectTimeoutMs)));
  if (!conn) {
    ConnectFailed(port, "query", failure);
    return false;
  }
  SetReceiveTimeout(conn.get(), queryTimeoutMs_);
  char block[kBlockSize];
  int error = 0;
  SetSendTimeout(conn.get(), queryTimeoutMs_);
  const size_t got = SendBlock(conn.get(), kQueryText) && ::shutdown(conn.get(), SHUT_WR) == 0
                         ? ReadExactly(conn.get(), block, sizeof block, &error)
                         : 0;
  if (got != kBlockSize) {
    // A command or data port reads the empty request and closes without a
    // word; a stopped node lets the receive time out.
    const bool closed = error == 0;
    failure->kind = closed && got == 0 ? LinkFailure::Kind::kWrongRole : LinkFailure::Kind::kTimedOut;
    failure->reason = failure->kind == LinkFailure::Kind::kWrongRole
                          ? "its query port " + std::to_string(port) +
                                " closed without an answer: it is not a query port"
                          : "no answer on its query port " + std::to_string(port) + " within " +
                                std::to_string(queryTimeoutMs_) + " ms";
    return false;
  }
  const std::string reply = BlockText(block, got);
  if (!ReadNodeFigures(reply, figures)) {
    failure->kind = LinkFailure::Kind::kWrongRole;
    failure->reason = "its query port " + std::to_string(port) + " answered \"" +
                      reply.substr(0, 60) + "\", not its figures";
    return false;
  }
  return true;
}

bool NodeLink::UploadChecked(const std::string& name, std::string_view content,
                             LinkFailure* failure, int roleCheckMs) {
  const bool checkRole = roleCheckMs > 0;
  const int port = address_.dataPort;
  UniqueFd conn(Connect(port, kNodeConnectTimeoutMs));
  if (!conn) {
    ConnectFailed(port, "data", failure);
    return false;
  }
  SetSendTimeout(conn.get(), sendTimeoutMs_);
  SetReceiveTimeout(conn.get(), sendTimeoutMs_);
  auto notData = [&](const char* what) {
    failure->kind = LinkFailure::Kind::kWrongRole;
    failure->reason = "its data port " + std::to_string(port) + " " + what + " when sent " + name +
                      ": it is not a data port";
    ResetOnClose(conn.get());
    return false;
  };
  if (!SendBlock(conn.get(), name) || !SendAll(conn.get(), content.data(), content.size())) {
    *failure = SendFailed("uploading " + name);
    if (checkRole && failure->kind == LinkFailure::Kind::kRefused) return notData("closed");
    ResetOnClose(conn.get());
    return false;
  }
  // A data service reads to the end of the file and closes only after the
  // sender has; a command or query service reads its block and closes (or
  // answers) at once. Before the end is sent, the peer is given a moment
  // to show which it is.
  pollfd early{conn.get(), POLLIN | POLLRDHUP, 0};
  if (checkRole && ::poll(&early, 1, roleCheckMs) > 0) return notData("closed or answered early");
  if (::shutdown(conn.get(), SHUT_WR) != 0) {
    *failure = SendFailed("uploading " + name);
    if (checkRole && failure->kind == LinkFailure::Kind::kRefused) return notData("closed");
    ResetOnClose(conn.get());
    return false;
  }
  char byte;
  const ssize_t n = RecvSome(conn.get(), &byte, 1);
  if (n == 0) return true;  // the data service stored the file and closed
  if (!checkRole && n < 0 && errno == ECONNRESET) {
    // A data port that resets has gone away mid-upload.
    failure->kind = LinkFailure::Kind::kRefused;
    failure->reason = "its data port " + std::to_string(port) + " reset the connection when sent " +
                      name;
    return false;
  }
  failure->kind = n < 0 && errno != ECONNRESET ? LinkFailure::Kind::kTimedOut
                                               : LinkFailure::Kind::kWrongRole;
  failure->reason =
      failure->kind == LinkFailure::Kind::kTimedOut
          ? "its data port " + std::to_string(port) + " did not take " + name + " within " +
                std::to_string(sendTimeoutMs_) + " ms"
          : "its data port " + std::to_string(port) + " " +
                (n > 0 ? "answered" : "reset the connection") + " when sent " + name +
                ": it is not a data port";
  return false;
}

}  // namespace strovan::farm
