// vek-query: a node's statistics from its query port. See --help.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/command_line.h"
#include "tools/node_query.h"

namespace {

using namespace strovan::tools;

constexpr const char* kUsage = R"(Usage: vek-query [options] HOST:QUERYPORT...

Asks each node's query port for its figures and prints them: the mean
encoding time of a group, the mean deviation of that time, and the number of
groups waiting (the one being encoded included).

Options:
  --watch SECONDS   ask again every SECONDS until interrupted (Ctrl-C)
  --raw             print each reply's text as it came
  --timeout SECONDS give up on a node after this long (default 5)
  --help            show this text

Exit status 0 when every node answered (in watch mode: on Ctrl-C), 1
otherwise.
)";

constexpr LongOption kOptions[] = {
    {"watch", true}, {"raw", false}, {"timeout", true}, {"help", false}};

int Fail(const std::string& message) { return FailWith("vek-query", message); }

// Queries every node once and prints a line for each. False when a node
// did not answer properly (reported).
bool QueryAll(const std::vector<HostPort>& nodes, bool raw, int timeoutMs, bool stamp) {
  bool ok = true;
  std::string stampText;
  if (stamp) {
    time_t now = ::time(nullptr);
    tm local;
    char text[32];
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%H:%M:%S ", &local);
    stampText = text;
  }
  for (const HostPort& node : nodes) {
    std::string reply, error;
    const std::string name = node.host + ":" + std::to_string(node.port);
    if (!QueryNode(node, timeoutMs, &reply, &error)) {
      std::fprintf(stderr, "vek-query: %s\n", error.c_str());
      ok = false;
      continue;
    }
    NodeFigures figures;
    if (raw) {
      std::printf("%s%s\n", stampText.c_str(), reply.c_str());
    } else if (ParseQueryReply(reply, &figures)) {
      std::printf("%s%s: %s\n", stampText.c_str(), name.c_str(), DescribeFigures(figures).c_str());
    } else {
      std::fprintf(stderr, "vek-query: %s sent a reply of another form: \"%s\"\n", name.c_str(),
                   reply.substr(0, 80).c_str());
      ok = false;
    }
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ParsedArgs args;
  if (auto status = ParseCommandLine("vek-query", kUsage, argc, argv, kOptions, &args)) return *status;
  if (args.positionals.empty()) return Fail("no node given (see --help)");
  std::vector<HostPort> nodes;
  for (const std::string& text : args.positionals) {
    HostPort node;
    if (!ParseHostPort(text, &node)) return Fail("bad node " + text + " (HOST:QUERYPORT)");
    nodes.push_back(node);
  }
  double watch = 0, timeout = 5;
  if (const std::string* w = args.Last("watch"); w && !ParseSeconds(*w, &watch)) {
    return Fail("bad --watch " + *w + " (seconds, more than 0)");
  }
  if (const std::string* t = args.Last("timeout"); t && !ParseSeconds(*t, &timeout)) {
    return Fail("bad --timeout " + *t + " (seconds, more than 0)");
  }
  const int timeoutMs = static_cast<int>(std::clamp(timeout * 1000, 1.0, 3600e3));
  const bool raw = args.Has("raw");
  if (watch == 0) return QueryAll(nodes, raw, timeoutMs, false) ? 0 : 1;

  // Ctrl-C ends the watch; it is the normal way out.
  ::signal(SIGINT, [](int) { ::_exit(0); });
  for (;;) {
    // A node that does not answer is reported and asked again next time.
    QueryAll(nodes, raw, timeoutMs, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(watch));
  }
}
