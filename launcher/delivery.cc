#include "launcher/delivery.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/io.h"
#include "common/timeouts.h"
#include "common/unique_fd.h"
#include "launcher/config.h"
#include "launcher/runtime.h"

namespace strovan {

namespace {

// Chunk size of the file copy. The peer sees one unbroken byte stream, so
// large chunks only save system calls.
constexpr size_t kCopyChunk = 64 * 1024;

// The errno of a send that failed on a blocking socket: the send timeout
// shows as EAGAIN, which is reported as what it is.
int SendErrno() { return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno; }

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

std::string EncodedGroupName(int g) {
  char name[kBlockSize];
  std::snprintf(name, sizeof name, "m%03d.m2v", g);
  return name;
}

void SendAck(int g) {
  const char* host = config.vekDecName.c_str();
  const int port = config.vekDecCtrlAckPort;
  UniqueFd conn(ConnectWorkerPeer(host, port));
  if (!conn) {
    std::fprintf(stderr, "%s: Error in connect vekDec Ack (%s:%d)\n", progName, host, port);
    ExitProcess(1);
  }
  if (!SendBlock(conn.get(), std::to_string(g))) {
    const int error = SendErrno();
    ResetOnClose(conn.get());
    std::fprintf(stderr, "%s: Error in send vekDec Ack (%s:%d): %s\n", progName, host, port,
                 std::strerror(error));
  }
}

void SendM2V(int g) {
  const char* host = config.vekMuxName.c_str();
  const int port = config.vekMuxPort;
  UniqueFd conn(ConnectWorkerPeer(host, port));
  if (!conn) {
    std::fprintf(stderr, "%s: Error in connect vekMux command (%s:%d)\n", progName, host,
                 port);
    ExitProcess(1);
  }
  int sendError = SendBlock(conn.get(), std::to_string(g)) ? 0 : SendErrno();

  const std::string name = EncodedGroupName(g);
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    std::fprintf(stderr, "%s: Error in open a file %s \n", progName, name.c_str());
  } else if (sendError == 0) {
    sendError = CopyFileToSocket(file.get(), conn.get());
  }
  if (sendError != 0) {
    // The end of the data is the close: an orderly one would pass the cut
    // stream off as the whole group.
    ResetOnClose(conn.get());
    std::fprintf(stderr, "%s: Error in send vekMux data (%s:%d): %s\n", progName, host, port,
                 std::strerror(sendError));
  }
  conn.reset();
  file.reset();
  ::unlink(name.c_str());
}

}  // namespace strovan
