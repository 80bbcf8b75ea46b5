#include "launcher/data_service.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/block.h"
#include "common/io.h"
#include "common/timeouts.h"
#include "launcher/config.h"
#include "launcher/runtime.h"
#include "launcher/termination.h"

namespace strovan {

namespace {

// The data service's state; the process has a single thread.
int dataSocket = -1;   // the upload connection being served
int partialDir = -1;   // the directory holding the partial file, while one exists

// Bytes moved per receive: the stream's chunking is invisible to the sender,
// and large receives keep the copy close to what the socket can deliver.
constexpr size_t kCopyChunk = 256 * 1024;

// openat2 restricted to resolving beneath `dirFd`: absolute names, ".."
// that climbs out and symbolic links leading outside fail with EXDEV.
// Returns the descriptor, or -1 with errno set (ENOSYS on kernels without
// openat2).
int OpenBeneath(int dirFd, const char* path, int flags) {
  open_how how = {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

bool HasDotDotComponent(std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    if (name.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` reports one of `events` and returns what it reported, or
// 0 once `deadline` has passed. Runs quit2() instead when SIGTERM arrives on
// `sigFd` first, also while an upload is under way.
short WaitFor(int sigFd, int fd, short events,
              Clock::time_point deadline = Clock::time_point::max()) {
  pollfd p[2] = {{sigFd, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that the wait never ends just short of the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    int rc = ::poll(p, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Let the caller's next call on `fd` meet whatever went wrong.
      return POLLERR;
    }
    if (p[0].revents != 0) {
      signalfd_siginfo info = {};
      int signal = SIGTERM;
      if (::read(sigFd, &info, sizeof info) == sizeof info) {
        signal = static_cast<int>(info.ssi_signo);
      }
      quit2(signal);
    }
    if (rc == 0 && Clock::now() < deadline) continue;
    return p[1].revents;
  }
}

// Waits until RecvBlock can read the leading block on `fd` without
// blocking: the whole block has arrived, or the stream has ended or failed.
// Returns false when none of these has happened within kNameBlockTimeoutMs
// of the call.
bool WaitForLeadingBlock(int sigFd, int fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kNameBlockTimeoutMs);
  // Wakes poll only when a whole block is queued, not on every piece.
  int lowWater = kBlockSize;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
  bool ready = false;
  while (!ready) {
    short revents = WaitFor(sigFd, fd, POLLIN | POLLRDHUP, deadline);
    if (revents == 0) break;
    if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      ready = true;
      break;
    }
    // Under memory pressure the kernel may wake the reader early.
    int queued = 0;
    ready = ::ioctl(fd, FIONREAD, &queued) != 0 || queued >= static_cast<int>(kBlockSize);
  }
  lowWater = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
  return ready;
}

// Copies the rest of the stream on `sock` to `file` until end of stream. A
// receive or write error ends the copy the same way, and so does a pause of
// kUploadIdleTimeoutMs between two receives, for which it returns false.
bool CopyToFile(int sigFd, int sock, int file, char* buf) {
  for (;;) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kUploadIdleTimeoutMs);
    if (WaitFor(sigFd, sock, POLLIN, deadline) == 0) return false;
    ssize_t n = RecvSome(sock, buf, kCopyChunk);
    if (n <= 0 || !WriteAll(file, buf, static_cast<size_t>(n))) return true;
  }
}

[[noreturn]] void FailCreate(const std::string& name) {
  std::fprintf(stderr, "%s: Error in create file %s\n", progName, name.c_str());
  ExitProcess(1);
}

// Serves the upload on dataSocket: reads the name, writes the content to the
// partial file and renames it onto the name once the stream has ended, so
// the name never shows a file still being written. A name block that is not
// whole within kNameBlockTimeoutMs creates nothing; content that pauses for
// kUploadIdleTimeoutMs ends like a receive error, keeping what arrived. Both
// are reported. Ends the process with status 1 when the file cannot be
// created.
void ServeUpload(int sigFd, int workDir, char* buf) {
  // A cut name would create the wrong file, so one that is not whole in
  // time creates nothing.
  if (!WaitForLeadingBlock(sigFd, dataSocket)) {
    std::fprintf(stderr, "%s: Error in receive file name: not whole after %d s, upload dropped\n",
                 progName, kNameBlockTimeoutMs / 1000);
    return;
  }
  std::string name;
  RecvBlock(dataSocket, &name);

  UploadTarget target;
  if (!FindUploadTarget(workDir, name, &target)) FailCreate(name);
  int dir = target.dir.get();
  // Only this process creates the partial name, one upload at a time: one
  // left behind by a killed data service is stale.
  ::unlinkat(dir, kPartialUploadName, 0);
  UniqueFd file(::openat(dir, kPartialUploadName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0770));
  if (!file) FailCreate(name);
  partialDir = dir;

  const bool ended = CopyToFile(sigFd, dataSocket, file.get(), buf);
  file.reset();
  std::string base(target.base);
  // Renaming replaces a symbolic link at the name, never its target.
  bool placed = ::renameat(dir, kPartialUploadName, dir, base.c_str()) == 0;
  if (!placed) ::unlinkat(dir, kPartialUploadName, 0);
  partialDir = -1;
  if (!placed) FailCreate(name);
  if (!ended) {
    std::fprintf(stderr, "%s: Error in receive file %s: nothing for %d s, keeping what arrived\n",
                 progName, name.c_str(), kUploadIdleTimeoutMs / 1000);
  }
}

// The data service process's body; never returns.
[[noreturn]] void ServeUploads() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked since start-up; it waits for the signalfd.
  UniqueFd sigFd(::signalfd(-1, &term, SFD_CLOEXEC));
  if (!sigFd) {
    std::fprintf(stderr, "%s: Error in data service signal set-up: %s\n", progName,
                 std::strerror(errno));
    ExitProcess(1);
  }
  // Names resolve beneath the directory the service started in. Should it
  // not open, every upload fails like a file that cannot be created.
  UniqueFd workDir(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));

  UniqueFd listener(OpenListener(config.strovanDataPort));
  if (!listener) {
    std::fprintf(stderr, "%s: Error in open data port %d: %s\n", progName,
                 PortOf(config.strovanDataPort), std::strerror(errno));
    ExitProcess(1);
  }
  auto buf = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    WaitFor(sigFd.get(), listener.get(), POLLIN);
    int fd = AcceptConnection(listener.get());
    if (fd < 0) {
      std::fprintf(stderr, "%s: Error in accept data: %s\n", progName, std::strerror(errno));
      // Persistent failures such as EMFILE would otherwise spin; SIGTERM
      // still ends the pause.
      pollfd p{sigFd.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    dataSocket = fd;
    ServeUpload(sigFd.get(), workDir.get(), buf.get());
    ::close(std::exchange(dataSocket, -1));
  }
}

}  // namespace

bool FindUploadTarget(int workDir, std::string_view name, UploadTarget* target) {
  size_t slash = name.rfind('/');
  std::string dirPart(slash == std::string_view::npos ? "." : name.substr(0, slash + 1));
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (name.empty() || name.front() == '/' || base.empty() || base == "." || base == ".." ||
      base == kPartialUploadName || HasDotDotComponent(name)) {
    errno = EINVAL;
    return false;
  }

  UniqueFd dir(OpenBeneath(workDir, dirPart.c_str(), O_PATH | O_DIRECTORY));
  if (!dir && errno == ENOSYS) {
    // Without openat2 no directory part can be followed safely.
    if (slash != std::string_view::npos) return false;
    dir.reset(::fcntl(workDir, F_DUPFD_CLOEXEC, 0));
  }
  if (!dir) return false;

  std::string file(base);
  struct stat st;
  if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return false;
  } else {
    if (S_ISLNK(st.st_mode)) {
      // A link that leads outside, or loops, cannot be written through.
      std::string whole(name);
      UniqueFd end(OpenBeneath(workDir, whole.c_str(), O_PATH));
      if (!end && errno != ENOENT) return false;
    }
    // What opening the name for writing would meet.
    if (::fstatat(dir.get(), file.c_str(), &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
      }
      if (::faccessat(dir.get(), file.c_str(), W_OK, AT_EACCESS) != 0) return false;
    }
  }
  target->dir = std::move(dir);
  target->base = base;
  return true;
}

void AbandonUpload() {
  if (dataSocket >= 0) ::close(std::exchange(dataSocket, -1));
  if (partialDir >= 0) ::unlinkat(std::exchange(partialDir, -1), kPartialUploadName, 0);
}

void OpenDataServer() {
  // Whatever stdio still holds would otherwise be written by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "%s: Error on fork Data server.\n", progName);
    return;
  }
  if (pid == 0) ServeUploads();

  UniqueFd fd(::open(subPidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    std::fprintf(stderr, "%s: %s open error for writing.\n", progName, subPidFile);
    return;
  }
  std::string text = std::to_string(pid);
  WriteAll(fd.get(), text.data(), text.size());
}

}  // namespace strovan
