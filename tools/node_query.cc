#include "tools/node_query.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/tcp.h"
#include "common/unique_fd.h"

namespace strovan::tools {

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

bool QueryNode(const HostPort& node, int timeoutMs, std::string* reply, std::string* error) {
  const std::string where = node.host + ":" + std::to_string(node.port);
  UniqueFd conn(ConnectPeer(node.host.c_str(), node.port, timeoutMs));
  if (!conn) {
    *error = "cannot reach " + where + ": " + std::strerror(errno);
    return false;
  }
  // Bounds the wait for the reply; RecvBlock sees a timeout as the end.
  SetReceiveTimeout(conn.get(), timeoutMs);
  if (!SendBlock(conn.get(), "")) {
    *error = "sending the query to " + where + " failed: " + std::strerror(errno);
    return false;
  }
  size_t got = RecvBlock(conn.get(), reply);
  if (got != kBlockSize) {
    *error = "no whole reply from " + where + " (" + std::to_string(got) + " of " +
             std::to_string(kBlockSize) + " bytes)";
    return false;
  }
  return true;
}

std::string DescribeFigures(const NodeFigures& f) {
  char text[160];
  std::snprintf(text, sizeof text,
                "mean encoding time %.3f s, mean deviation %.3f s, waiting groups %d", f.meanTime,
                f.meanDeviation, f.waiting);
  return text;
}

}  // namespace strovan::tools
