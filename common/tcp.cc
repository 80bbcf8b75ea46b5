#include "common/tcp.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "common/unique_fd.h"

namespace strovan {

unsigned short PortOf(int configured) {
  return static_cast<unsigned short>(static_cast<unsigned>(configured) & 0xFFFFu);
}

int OpenListener(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(PortOf(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    return -1;
  }
  return fd.release();
}

int AcceptConnection(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    return fd;
  }
}

namespace {

bool SetTimeout(int fd, int option, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Connects `fd` to `addr`, giving up after `timeout_ms` when it is positive.
// The connect blocks, bounded by the send timeout, which Linux applies to
// it too (it then fails with EINPROGRESS): three system calls, where a
// non-blocking connect and a poll take six.
bool ConnectWithin(int fd, const sockaddr_in& addr, int timeout_ms) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeout_ms > 0 && !SetTimeout(fd, SO_SNDTIMEO, timeout_ms)) return false;
  if (::connect(fd, sa, sizeof addr) != 0) {
    if (errno == EINPROGRESS) errno = ETIMEDOUT;
    // A connect interrupted by a signal goes on in the background;
    // waiting for writability then tells its outcome.
    if (errno != EINTR && errno != EALREADY) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    if (error != 0) {
      errno = error;
      return false;
    }
  }
  // The connection's sends are the caller's to bound.
  return timeout_ms <= 0 || SetTimeout(fd, SO_SNDTIMEO, 0);
}

}  // namespace

bool ResolvePeer(const char* host, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return true;
}

int ConnectAddress(uint32_t address, int port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(PortOf(port));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !ConnectWithin(fd.get(), addr, timeout_ms)) return -1;
  return fd.release();
}

int ConnectPeer(const char* host, int port, int timeout_ms) {
  uint32_t address = 0;
  if (!ResolvePeer(host, &address)) {
    errno = EHOSTUNREACH;
    return -1;
  }
  return ConnectAddress(address, port, timeout_ms);
}

bool SetReceiveTimeout(int fd, int timeout_ms) { return SetTimeout(fd, SO_RCVTIMEO, timeout_ms); }

bool SetSendTimeout(int fd, int timeout_ms) { return SetTimeout(fd, SO_SNDTIMEO, timeout_ms); }

int SendErrno() { return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno; }

bool ResetOnClose(int fd) {
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

}  // namespace strovan
