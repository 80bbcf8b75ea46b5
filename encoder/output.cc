#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"

namespace mpeg2encode {
namespace {

// The temporary to remove if a termination signal arrives. Written only
// while the signals are blocked, read only by the handler.
char g_pending_temp[PATH_MAX + 1];
volatile sig_atomic_t g_have_pending_temp = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the pending temporary, then lets the signal kill the process as
// it would have without the handler, so the parent sees the real cause.
void RemoveTempAndDie(int sig) {
  if (g_have_pending_temp) unlink(g_pending_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Sets (non-empty `path`) or clears the temporary the handler removes.
// Blocking the signals meanwhile keeps the handler from seeing a half
// written path.
void SetPendingTemp(const std::string& path) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kCleanupSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  g_have_pending_temp = 0;
  if (!path.empty() && path.size() < sizeof(g_pending_temp)) {
    memcpy(g_pending_temp, path.c_str(), path.size() + 1);
    g_have_pending_temp = 1;
    static bool installed = false;
    if (!installed) {
      installed = true;
      for (int sig : kCleanupSignals) {
        struct sigaction action = {};
        action.sa_handler = RemoveTempAndDie;
        sigemptyset(&action.sa_mask);
        // Leave signals the parent chose to ignore ignored.
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) == 0 &&
            previous.sa_handler == SIG_IGN) {
          continue;
        }
        sigaction(sig, &action, nullptr);
      }
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

StatusOr<std::unique_ptr<AtomicOutput>> AtomicOutput::Create(
    const std::string& final_path) {
  const size_t slash = final_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "" : final_path.substr(0, slash + 1);
  const std::string base =
      slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  if (base.empty()) {
    return Status::Error("output file name \"" + final_path +
                         "\" has no file part");
  }
  const std::string temp_path =
      dir + "." + base + "." + std::to_string(getpid()) + ".tmp";
  // Register before creating so no signal can slip between the two.
  SetPendingTemp(temp_path);
  const int fd =
      open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    SetPendingTemp("");
    return Status::Error("cannot create " + temp_path + " for " + final_path +
                         ": " + strerror(error));
  }
  return std::unique_ptr<AtomicOutput>(
      new AtomicOutput(final_path, temp_path, fd));
}

AtomicOutput::AtomicOutput(std::string final_path, std::string temp_path,
                           int fd)
    : final_path_(std::move(final_path)),
      temp_path_(std::move(temp_path)),
      fd_(fd) {}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_path_.c_str());
  SetPendingTemp("");
}

Status AtomicOutput::Write(const void* data, size_t size) {
  if (!strovan::WriteAll(fd_, data, size)) {
    return Status::Error("cannot write " + temp_path_ + " for " + final_path_ +
                         ": " + strerror(errno));
  }
  return Status();
}

Status AtomicOutput::Commit() {
  const int fd = fd_;
  fd_ = -1;
  // close() is where delayed write errors (NFS, quota) surface.
  if (close(fd) != 0) {
    return Status::Error("cannot write " + temp_path_ + " for " + final_path_ +
                         ": " + strerror(errno));
  }
  if (rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    return Status::Error("cannot rename " + temp_path_ + " to " + final_path_ +
                         ": " + strerror(errno));
  }
  committed_ = true;
  return Status();
}

}  // namespace mpeg2encode
