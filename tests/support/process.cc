#include "tests/support/process.h"

namespace strovan::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string stdinPath)
    : argv_(std::move(argv)), stdinPath_(std::move(stdinPath)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::Start() {
  SpawnOptions options;
  options.argv = argv_;
  if (!stdinPath_.empty()) options.stdinPath = stdinPath_;
  options.stdoutPath = logs_ / "stdout";
  options.stderrPath = logs_ / "stderr";
  process_.Start(options);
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

}  // namespace strovan::testing
