#include "common/block.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/io.h"
#include "common/unique_fd.h"

namespace strovan {

std::string BlockText(const char* block, size_t size) {
  if (size == 0) return std::string();  // `block` may then be null
  const void* zero = std::memchr(block, '\0', size);
  size_t length =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - block) : size;
  return std::string(block, length);
}

bool ScanInt(std::string_view text, int* value) {
  size_t i = 0;
  // The white space of the C locale, as the scan skips it.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
  // Accumulate as a negative number so that INT_MIN fits.
  long long magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  long long result = negative ? -magnitude : magnitude;
  if (result > INT_MAX) return false;
  *value = static_cast<int>(result);
  return true;
}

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

namespace {

bool SetTimeout(int fd, int option, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

}  // namespace

bool SetReceiveTimeout(int fd, int timeout_ms) { return SetTimeout(fd, SO_RCVTIMEO, timeout_ms); }

bool SetSendTimeout(int fd, int timeout_ms) { return SetTimeout(fd, SO_SNDTIMEO, timeout_ms); }

bool ResetOnClose(int fd) {
  linger reset{};
  reset.l_onoff = 1;
  reset.l_linger = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

ssize_t RecvRequest(int fd, std::string* text) {
  char block[kBlockSize] = {};
  ssize_t n = RecvSome(fd, block, sizeof block);
  *text = n > 0 ? BlockText(block, static_cast<size_t>(n)) : std::string();
  return n;
}

size_t RecvBlock(int fd, std::string* text) {
  char block[kBlockSize] = {};
  size_t got = 0;
  while (got < sizeof block) {
    ssize_t n = RecvSome(fd, block + got, sizeof block - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  *text = BlockText(block, got);
  return got;
}

bool SendBlock(int fd, std::string_view text) {
  char block[kBlockSize] = {};
  std::memcpy(block, text.data(), std::min(text.size(), kMaxText));
  return SendAll(fd, block, sizeof block);
}

}  // namespace strovan
