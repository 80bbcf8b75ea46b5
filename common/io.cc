#include "common/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/unique_fd.h"

namespace strovan {

size_t ReadExactly(int fd, void* buf, size_t size, int* error) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  *error = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool WriteAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFileRange(int sock, int file, off_t offset, size_t size) {
  while (size > 0) {
    ssize_t n = ::sendfile(sock, file, &offset, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t RecvSome(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool ReadFileText(const std::string& path, std::string* out, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  char chunk[4096];
  while (out->size() < limit) {
    const size_t want = std::min(sizeof chunk, limit - out->size());
    int error = 0;
    const size_t n = ReadExactly(fd.get(), chunk, want, &error);
    out->append(chunk, n);
    if (error != 0) {
      errno = error;
      return false;
    }
    if (n < want) break;  // end of file
  }
  return true;
}

}  // namespace strovan
