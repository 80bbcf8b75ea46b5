#include "launcher/delivery.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/tcp.h"
#include "common/timeouts.h"
#include "common/unique_fd.h"
#include "launcher/config.h"
#include "launcher/log.h"

namespace strovan {

namespace {

// Chunk size of the file copy. The peer sees one unbroken byte stream, so
// large chunks only save system calls.
constexpr size_t kCopyChunk = 64 * 1024;

// Copies the rest of `file` to the socket `conn`. A read error ends the copy
// like end of file. Returns 0, or the errno of a failed send.
int CopyFileToSocket(int file, int conn) {
  char chunk[kCopyChunk];
  for (;;) {
    ssize_t n = ::read(file, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    // SendAll sends with MSG_NOSIGNAL: a peer that has gone is an error
    // here, never SIGPIPE, whatever the process does with that signal.
    if (!SendAll(conn, chunk, static_cast<size_t>(n))) return SendErrno();
  }
}

// Connects to a peer of the worker with the connect deadline and bounds
// every send on the connection. Returns the descriptor, or -1 when the peer
// cannot be reached in time.
int ConnectWorkerPeer(const char* host, int port) {
  UniqueFd conn(ConnectPeer(host, port, kPeerConnectTimeoutMs));
  // Setting the option cannot fail on a connected socket.
  if (conn) SetSendTimeout(conn.get(), kPeerSendTimeoutMs);
  return conn.release();
}

}  // namespace

void SendAck(int g) {
  const char* host = config.vekDecName.c_str();
  const int port = config.vekDecCtrlAckPort;
  UniqueFd conn(ConnectWorkerPeer(host, port));
  if (!conn) {
    LogError("Error in connect vekDec Ack (%s:%d)", host, port);
    ExitProcess(1);
  }
  if (!SendBlock(conn.get(), std::to_string(g))) {
    const int error = SendErrno();
    ResetOnClose(conn.get());
    LogError("Error in send vekDec Ack (%s:%d): %s", host, port, std::strerror(error));
  }
}

void SendM2V(int g) {
  const char* host = config.vekMuxName.c_str();
  const int port = config.vekMuxPort;
  UniqueFd conn(ConnectWorkerPeer(host, port));
  if (!conn) {
    LogError("Error in connect vekMux command (%s:%d)", host, port);
    ExitProcess(1);
  }
  int sendError = SendBlock(conn.get(), std::to_string(g)) ? 0 : SendErrno();

  const std::string name = EncodedGroupFileName(g);
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    LogError("Error in open a file %s ", name.c_str());
  } else if (sendError == 0) {
    sendError = CopyFileToSocket(file.get(), conn.get());
  }
  if (sendError != 0) {
    // The end of the data is the close: an orderly one would pass the cut
    // stream off as the whole group.
    ResetOnClose(conn.get());
    LogError("Error in send vekMux data (%s:%d): %s", host, port, std::strerror(sendError));
  }
  conn.reset();
  file.reset();
  ::unlink(name.c_str());
}

}  // namespace strovan
