// Test support: a program run by a test, such as a pipeline tool, with its
// standard output and error in files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"

namespace strovan::testing {

class ChildProcess {
 public:
  // argv[0] is the program's path. Standard input comes from `stdinPath`,
  // or from /dev/null when it is empty.
  explicit ChildProcess(std::vector<std::string> argv, std::string stdinPath = "");
  ~ChildProcess();  // kills whatever is left of it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program in a process group of its own, with no signal
  // blocked. Does not wait. Fails the current test when it cannot be
  // started.
  void Start();
  // Waits for the program to end by itself; its wait status, or nullopt
  // when it did not end in time.
  std::optional<int> WaitExit(milliseconds timeout = kDefaultWait);
  // Sends `signal` and waits; the wait status, or nullopt when it did not
  // end in time (it is then killed).
  std::optional<int> Stop(int signal = SIGTERM, milliseconds timeout = kDefaultWait);
  bool running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error contains `text`.
  bool WaitStderr(std::string_view text, milliseconds timeout = kDefaultWait) const;

  pid_t pid() const { return process_.pid(); }

 private:
  std::vector<std::string> argv_;
  std::string stdinPath_;
  TempDir logs_;
  SpawnedChild process_;
};

}  // namespace strovan::testing
