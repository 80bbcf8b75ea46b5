// The farm's dispatcher, vek-dispatch, with real nodes and the real encoder
// on loopback: a fault in the middle of a run, and what the output holds at
// its end. Each run decodes the output and counts its frames.
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tests/support/video.h"

namespace strovan::testing {
namespace {

using std::chrono::seconds;

constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int N = 6;
constexpr int M = 3;
// Groups 0-11: group 0 holds frames 0-3, every later group 6 frames.
constexpr int kGroups = 12;
constexpr int kFrames = kGroups * N - M + 1;

std::string GopParameters() {
  return "dispatch test clip\n" + std::to_string(N) + "  N\n" + std::to_string(M) + "  M\n" +
         std::to_string(kWidth) + "  width\n" + std::to_string(kHeight) +
         "  height\n25  frame rate\n1000000  bit rate\n1  encoder threads\n";
}

// A farm on loopback: K nodes with the real encoder behind a short sleep, so
// that a run lasts long enough for a fault to land in its middle, and the
// dispatcher's command line.
class Farm {
 public:
  explicit Farm(int nodes) {
    for (int n = 0; n < kFrames; ++n) frames_.push_back(MakeFrame(kWidth, kHeight, n));
    WriteFile(clipPath(), Y4mClip(frames_));
    // Each group takes at least 0.3 s, whatever the machine.
    WriteFile(dir_ / "slow-encoder",
              std::string("#!/bin/sh\nsleep 0.3\nexec ") + MPEG2ENCODE_BIN + " \"$@\"\n", 0755);
    // An encoder that fails: it writes no group.
    WriteFile(dir_ / "failing-encoder", "#!/bin/sh\nexit 1\n", 0755);

    std::vector<int> ports = FreePorts(2);
    muxPort_ = ports[0];
    ackPort_ = ports[1];
    StrovanNode::Options options;
    options.N = N;
    options.M = M;
    options.decAckPort = ackPort_;
    options.muxPort = muxPort_;
    options.gopPar = GopParameters();
    for (int k = 0; k < nodes; ++k) {
      auto node = std::make_unique<StrovanNode>(options);
      node->InstallEncoder(dir_ / "slow-encoder");
      nodes_.push_back(std::move(node));
    }
  }

  StrovanNode& node(int k) { return *nodes_[k]; }
  std::string clipPath() const { return dir_ / "clip.y4m"; }
  std::string outputPath() const { return dir_ / "output.m2v"; }
  std::string failingEncoder() const { return dir_ / "failing-encoder"; }

  void StartNodes() {
    for (auto& node : nodes_) ASSERT_TRUE(node->StartAndWait()) << node->Stderr();
  }

  // The dispatcher's arguments, with short deadlines so that faults are
  // found quickly; `input` is the clip's path or "-".
  std::vector<std::string> Arguments(const std::string& input = "") const {
    std::vector<std::string> args = {VEK_DISPATCH_BIN,  "--output",        outputPath(),
                                     "--mux-port",      std::to_string(muxPort_),
                                     "--ack-port",      std::to_string(ackPort_),
                                     "--frames-per-group", std::to_string(N),
                                     "--anchor-distance", std::to_string(M),
                                     "--query-timeout", "1",
                                     "--send-timeout",  "2",
                                     "--deadline-floor", "5",
                                     "--drain",         "20"};
    for (const auto& node : nodes_) {
      args.insert(args.end(), {"--node", "127.0.0.1:" + std::to_string(node->dataPort()) + ":" +
                                             std::to_string(node->cmdPort()) + ":" +
                                             std::to_string(node->queryPort())});
    }
    args.push_back(input.empty() ? clipPath() : input);
    return args;
  }

  // The output decodes to exactly the clip's frames, in order.
  void ExpectWholeOutput() const {
    ExpectSourceFrames(Decode(ReadFile(outputPath())), frames_, 30.0);
  }

  // The plane files in a node's working directory.
  static std::vector<std::string> Planes(const StrovanNode& node) {
    std::vector<std::string> planes;
    for (const std::string& name : ListDir(node.work())) {
      if (name.starts_with("mid")) planes.push_back(name);
    }
    return planes;
  }

 private:
  TempDir dir_;
  std::vector<Picture> frames_;
  int muxPort_ = 0, ackPort_ = 0;
  std::vector<std::unique_ptr<StrovanNode>> nodes_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DispatchTest, ANodeKilledInTheMiddleLosesNoGroup) {
  Farm farm(3);
  farm.StartNodes();
  ChildProcess dispatcher(farm.Arguments());
  dispatcher.Start();
  ASSERT_TRUE(dispatcher.WaitStderr("group 2 written", seconds(60))) << dispatcher.Stderr();
  farm.node(1).Kill();

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(120))), 0) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  EXPECT_TRUE(Contains(log, "node 2 (127.0.0.1:" + std::to_string(farm.node(1).dataPort()) +
                                ") failed"))
      << log;
  EXPECT_TRUE(Contains(log, "wrote 12 groups (" + std::to_string(kFrames) + " frames")) << log;
  farm.ExpectWholeOutput();
}

TEST(DispatchTest, AStoppedNodesGroupsGoElsewhereAndItsLateCopiesAreDiscarded) {
  Farm farm(3);
  farm.StartNodes();
  ChildProcess dispatcher(farm.Arguments());
  dispatcher.Start();
  ASSERT_TRUE(dispatcher.WaitStderr("group 2 written", seconds(60))) << dispatcher.Stderr();
  farm.node(1).Signal(SIGSTOP);
  const std::string failed =
      "node 2 (127.0.0.1:" + std::to_string(farm.node(1).dataPort()) + ") failed";
  ASSERT_TRUE(dispatcher.WaitStderr(failed, seconds(30))) << dispatcher.Stderr();
  // The other nodes finish the run meanwhile; the stopped node holds up
  // nothing. Once continued, it delivers what it held, too late.
  EXPECT_TRUE(dispatcher.WaitStderr("group 11 written", seconds(60))) << dispatcher.Stderr();
  farm.node(1).Signal(SIGCONT);

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(120))), 0) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  EXPECT_TRUE(Contains(log, "the late copy is discarded (a duplicate, not an error)")) << log;
  farm.ExpectWholeOutput();
  // Whatever its cut uploads left, the dispatcher cleared.
  EXPECT_EQ(Farm::Planes(farm.node(1)), std::vector<std::string>{}) << log;
}

TEST(DispatchTest, GroupsAFailingEncoderDeliversEmptyAreEncodedElsewhere) {
  Farm farm(3);
  farm.node(2).InstallEncoder(farm.failingEncoder());
  farm.StartNodes();
  ChildProcess dispatcher(farm.Arguments());
  dispatcher.Start();

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(120))), 0) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  EXPECT_TRUE(Contains(log, "its encoder failed; sending it again")) << log;
  EXPECT_TRUE(Contains(log, "node 3 (127.0.0.1:" + std::to_string(farm.node(2).dataPort()) +
                                "): 0 groups encoded"))
      << log;
  farm.ExpectWholeOutput();
}

TEST(DispatchTest, ANodeThatComesBackIsUsedAgainAndItsLeftoversCleared) {
  Farm farm(2);
  farm.StartNodes();
  ChildProcess dispatcher(farm.Arguments());
  dispatcher.Start();
  ASSERT_TRUE(dispatcher.WaitStderr("group 1 written", seconds(60))) << dispatcher.Stderr();
  farm.node(1).Kill();
  const std::string failed =
      "node 2 (127.0.0.1:" + std::to_string(farm.node(1).dataPort()) + ") failed";
  ASSERT_TRUE(dispatcher.WaitStderr(failed, seconds(30))) << dispatcher.Stderr();
  // Restarted as its service manager would: the same ports, the planes of
  // its lost groups still in its working directory.
  ASSERT_TRUE(farm.node(1).StartAndWait()) << farm.node(1).Stderr();

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(120))), 0) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  EXPECT_TRUE(Contains(log, "answers again; back in use")) << log;
  // It encoded groups after its restart.
  EXPECT_TRUE(Contains(farm.node(1).Stdout(), "Invoking Encoder")) << farm.node(1).Stdout();
  farm.ExpectWholeOutput();
  EXPECT_EQ(Farm::Planes(farm.node(1)), std::vector<std::string>{}) << log;
}

TEST(DispatchTest, InputFromAPipeIsReadWithinTheMemoryBound) {
  Farm farm(2);
  farm.StartNodes();
  // A 176x144 frame is 37 KiB, a group 223 KiB: the bound holds two groups
  // of the clip's 12.
  std::string command = "cat '" + farm.clipPath() + "' | exec";
  std::vector<std::string> args = farm.Arguments("-");
  args.insert(args.end() - 1, {"--memory", "0.5"});
  for (const std::string& a : args) command += " '" + a + "'";
  ChildProcess dispatcher({"/bin/sh", "-c", command});
  dispatcher.Start();

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(120))), 0) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  std::smatch held;
  ASSERT_TRUE(std::regex_search(log, held, std::regex(R"(at most ([0-9.]+) MiB of raw frames held)")))
      << log;
  EXPECT_LE(std::stod(held[1]), 0.5) << log;
  EXPECT_TRUE(Contains(log, "latency from a group's last frame read to its write: median")) << log;
  farm.ExpectWholeOutput();
}

TEST(DispatchTest, ARunWithNoNodeLeftNamesTheGroupsItCouldNotEncode) {
  Farm farm(2);
  farm.StartNodes();
  std::vector<std::string> args = farm.Arguments();
  args.insert(args.end() - 1, {"--give-up", "2"});
  ChildProcess dispatcher(args);
  dispatcher.Start();
  ASSERT_TRUE(dispatcher.WaitStderr("group 1 written", seconds(60))) << dispatcher.Stderr();
  farm.node(0).Kill();
  farm.node(1).Kill();

  EXPECT_EQ(ExitCode(dispatcher.WaitExit(seconds(60))), 1) << dispatcher.Stderr();
  const std::string log = dispatcher.Stderr();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(no node left to encode groups [0-9 -]*11: they could not be encoded)")))
      << log;
  // What arrived is written and decodes, the gaps left out.
  std::smatch wrote;
  ASSERT_TRUE(std::regex_search(log, wrote, std::regex(R"(wrote [0-9]+ groups? \(([0-9]+) frames)")))
      << log;
  EXPECT_GT(std::stoi(wrote[1]), 0) << log;
  EXPECT_EQ(Decode(ReadFile(farm.outputPath())).size(), std::stoul(wrote[1])) << log;
}

TEST(DispatchTest, RefusesBadCommandLines) {
  TempDir dir;
  WriteFile(dir / "clip.y4m", "YUV4MPEG2 W16 H16 F25:1\n");
  const std::string clip = dir / "clip.y4m";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--output", "o", "--mux-port", "1", "--ack-port", "2", clip}, "no --node"},
      {{"--mux-port", "1", "--ack-port", "2", "--node", "h:1:2:3", clip}, "--output FILE is needed"},
      {{"--output", "o", "--node", "h:1:2:3", clip}, "both the multiplexer and the acknowledgement port"},
      {{"--output", "o", "--mux-port", "1", "--ack-port", "2", "--node", "h:1:2", clip},
       "bad --node h:1:2"},
      {{"--output", "o", "--node-conf", dir / "missing", clip}, "cannot open"},
      {{"--output", "o", "--mux-port", "1", "--ack-port", "2", "--node", "h:1:2:3", "--memory",
        "0", clip},
       "bad --memory"},
      {{"--output", "o", "--mux-port", "1", "--ack-port", "2", "--node", "h:1:2:3"}, "give one INPUT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VEK_DISPATCH_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess dispatcher(argv);
    dispatcher.Start();
    EXPECT_EQ(ExitCode(dispatcher.WaitExit()), 1) << c.message;
    const std::string err = dispatcher.Stderr();
    EXPECT_TRUE(err.starts_with("vek-dispatch: ") && Contains(err, c.message)) << err;
  }
  ChildProcess help({VEK_DISPATCH_BIN, "--help"});
  help.Start();
  EXPECT_EQ(ExitCode(help.WaitExit()), 0);
  EXPECT_TRUE(Contains(help.Stdout(), "--node HOST:DATAPORT:CMDPORT:QUERYPORT")) << help.Stdout();
}

}  // namespace
}  // namespace strovan::testing
