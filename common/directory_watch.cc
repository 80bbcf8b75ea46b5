#include "common/directory_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace strovan {

DirectoryWatch::DirectoryWatch(const char* directory)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
  if (fd_ && ::inotify_add_watch(fd_.get(), directory, kEvents | IN_ONLYDIR) < 0) fd_.reset();
}

void DirectoryWatch::Drain() {
  if (!fd_) return;
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), events, sizeof events);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

void DirectoryWatch::Wait(int timeout_ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  // With no descriptor this is a plain sleep.
  ::poll(&p, fd_ ? 1 : 0, timeout_ms);
}

}  // namespace strovan
