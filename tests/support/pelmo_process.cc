#include "tests/support/pelmo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/tcp.h"

extern char** environ;

namespace strovan::testing {

std::string PelmoBinary() { return PELMO_BIN; }

bool PortFree(int port) {
  UniqueFd fd(OpenListener(port));
  return fd.valid();
}

long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold blanks; the fields after it do not.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  long utime = 0, stime = 0;
  // State and eleven more fields, then utime and stime.
  if (std::sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                  &utime, &stime) != 2) {
    return -1;
  }
  return utime + stime;
}

PelmoProcess::PelmoProcess() { ::mkdir(work().c_str(), 0755); }

PelmoProcess::~PelmoProcess() = default;

void PelmoProcess::Spawn(std::optional<int> fdLimit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The descriptor numbers pelmo prints depend on what it starts with.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::string binary = PelmoBinary();
  std::vector<char*> argv = {binary.data(), nullptr};
  // posix_spawn cannot set a resource limit; a shell sets it and then
  // becomes pelmo, keeping the process id.
  std::string shell = "/bin/sh", dashC = "-c";
  std::string limitThenRun = "ulimit -n " + std::to_string(fdLimit.value_or(0)) + " && exec \"$0\"";
  if (fdLimit) argv = {shell.data(), dashC.data(), limitThenRun.data(), binary.data(), nullptr};

  int rc = ::posix_spawn(process_.slot(), argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    *process_.slot() = -1;
  }
}

bool PelmoProcess::Start(milliseconds timeout) {
  Spawn();
  bool up = WaitUntil([&] { return WaitListening(kPelmoTestPort, milliseconds(0)) || !Running(); },
                      timeout);
  return up && Running();
}

UniqueFd PelmoProcess::StartAndConnect() {
  if (!Start()) {
    ADD_FAILURE() << "pelmo did not listen on " << kPelmoTestPort << "; stderr: " << Stderr();
    return UniqueFd();
  }
  UniqueFd client(Connect(kPelmoTestPort));
  if (!client) ADD_FAILURE() << "cannot connect to pelmo on " << kPelmoTestPort;
  return client;
}

bool PelmoProcess::Running() { return process_.running(); }

std::optional<int> PelmoProcess::WaitExit(milliseconds timeout) {
  return process_.WaitExit(timeout);
}

bool PelmoProcess::WaitAwaitingRequest(milliseconds timeout) {
  // recv() is the recvfrom system call; /proc shows the call a process is
  // blocked in.
  std::string prefix = std::to_string(SYS_recvfrom) + " ";
  return WaitUntil(
      [&] {
        std::string call = ReadFile("/proc/" + std::to_string(pid()) + "/syscall");
        return call.rfind(prefix, 0) == 0;
      },
      timeout);
}

void PelmoProcess::SetCurrent(std::string_view content) {
  std::string next = root_ / "current.next";
  WriteFile(next, content);
  ASSERT_EQ(::rename(next.c_str(), (work() + "/current").c_str()), 0) << std::strerror(errno);
}

void PelmoProcess::RemoveCurrent() {
  ASSERT_EQ(::unlink((work() + "/current").c_str()), 0) << std::strerror(errno);
}

std::string PelmoProcess::Stdout() const { return ReadFile(root_ / "stdout"); }
std::string PelmoProcess::Stderr() const { return ReadFile(root_ / "stderr"); }

bool PelmoProcess::WaitStdout(const std::string& expected, milliseconds timeout) const {
  return WaitUntil([&] { return Stdout() == expected; }, timeout);
}

}  // namespace strovan::testing
