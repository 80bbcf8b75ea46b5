#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace strovan::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string stdinPath)
    : argv_(std::move(argv)), stdinPath_(std::move(stdinPath)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::Start() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string in = stdinPath_.empty() ? "/dev/null" : stdinPath_;
  std::string out = logs_ / "stdout", err = logs_ / "stderr";
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> argv;
  for (std::string& arg : argv_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(process_.slot(), argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *process_.slot() = -1;
    ADD_FAILURE() << "cannot start " << argv_[0] << ": " << std::strerror(rc);
  }
}

bool ChildProcess::running() { return process_.running(); }

std::optional<int> ChildProcess::WaitExit(milliseconds timeout) {
  return process_.WaitExit(timeout);
}

std::optional<int> ChildProcess::Stop(int signal, milliseconds timeout) {
  return process_.Stop(signal, timeout);
}

std::string ChildProcess::Stdout() const { return ReadFile(logs_ / "stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(logs_ / "stderr"); }

bool ChildProcess::WaitStderr(std::string_view text, milliseconds timeout) const {
  return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

int ExitCode(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace strovan::testing
