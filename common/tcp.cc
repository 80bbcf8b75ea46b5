#include "common/tcp.h"

#include <errno.h>
#include <fcntl.h>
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

// Connects `fd` to `addr`, giving up after `timeout_ms` when it is positive.
bool ConnectWithin(int fd, const sockaddr_in& addr, int timeout_ms) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeout_ms <= 0) {
    // A blocking connect interrupted by a signal goes on in the background;
    // waiting for writability then tells its outcome.
    if (::connect(fd, sa, sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    timeout_ms = -1;
  } else {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    int rc = ::connect(fd, sa, sizeof addr);
    if (::fcntl(fd, F_SETFL, flags) != 0) return false;
    if (rc == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
  }
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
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
  return true;
}

bool SetTimeout(int fd, int option, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

}  // namespace

int ConnectPeer(const char* host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    errno = EHOSTUNREACH;
    return -1;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(PortOf(port));

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !ConnectWithin(fd.get(), addr, timeout_ms)) return -1;
  return fd.release();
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
