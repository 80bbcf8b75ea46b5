// The whole pipeline on one machine: two launcher nodes with the real
// encoder, the multiplexer/decoder sink and the feeder, on a small clip.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tests/support/video.h"

namespace strovan::testing {
namespace {

constexpr int kWidth = 352;
constexpr int kHeight = 288;
constexpr int N = 15;
constexpr int M = 3;
// Groups 0-3 hold frames 0-12, 13-27, 28-42 and 43-57: the clip ends
// inside group 3, which the feeder completes with 8 repeats of frame 49.
constexpr int kFrames = 50;
constexpr int kGroups = 4;
constexpr int kPaddedFrames = kGroups * N - M + 1;

std::string GopParameters() {
  return "pipeline test clip\n" + std::to_string(N) + "  N\n" + std::to_string(M) +
         "  M\n" + std::to_string(kWidth) + "  width\n" + std::to_string(kHeight) +
         "  height\n25  frame rate\n2000000  bit rate\n"
         "1  encoder threads: the two nodes share the machine\n";
}

TEST(PipelineTest, TwoNodesTurnAClipIntoOneStreamOfItsFramesInOrder) {
  TempDir dir;
  std::vector<Picture> frames;
  for (int n = 0; n < kFrames; ++n) frames.push_back(MakeFrame(kWidth, kHeight, n));
  const std::string clip = dir / "clip.y4m";
  WriteFile(clip, Y4mClip(frames));

  std::vector<int> ports = FreePorts(2);
  const int muxPort = ports[0], ackPort = ports[1];
  const std::string output = dir / "output.m2v";
  ChildProcess sink({VEK_SINK_BIN, "--output", output, "--mux-port", std::to_string(muxPort),
                     "--ack-port", std::to_string(ackPort), "--expect", std::to_string(kGroups),
                     "--timeout", "60"});
  sink.Start();
  ASSERT_TRUE(WaitListening(muxPort) && WaitListening(ackPort)) << sink.Stderr();

  StrovanNode::Options options;
  options.N = N;
  options.M = M;
  options.decAckPort = ackPort;
  options.muxPort = muxPort;
  options.gopPar = GopParameters();
  std::vector<std::unique_ptr<StrovanNode>> nodes;
  std::vector<std::string> feederArgs = {VEK_FEEDER_BIN, "--frames-per-group", std::to_string(N),
                                         "--anchor-distance", std::to_string(M)};
  for (int k = 0; k < 2; ++k) {
    auto node = std::make_unique<StrovanNode>(options);
    node->InstallEncoder(MPEG2ENCODE_BIN);
    ASSERT_TRUE(node->StartAndWait()) << node->Stderr();
    feederArgs.insert(feederArgs.end(),
                      {"--node", "127.0.0.1:" + std::to_string(node->dataPort()) + ":" +
                                     std::to_string(node->cmdPort())});
    nodes.push_back(std::move(node));
  }
  feederArgs.push_back(clip);

  ChildProcess feeder(feederArgs);
  feeder.Start();
  EXPECT_EQ(ExitCode(feeder.WaitExit(std::chrono::seconds(60))), 0) << feeder.Stderr();
  EXPECT_NE(feeder.Stderr().find("repeating its last frame 8 times"), std::string::npos)
      << feeder.Stderr();
  ASSERT_EQ(ExitCode(sink.WaitExit(std::chrono::seconds(120))), 0) << sink.Stderr();

  // Every input frame in order, then the repeats of the last one.
  std::vector<Picture> expected = frames;
  expected.resize(kPaddedFrames, frames.back());
  // The synthetic clip codes at well over 35 dB at this rate; 30 dB still
  // tells a frame from its neighbours, whose markers differ.
  ExpectSourceFrames(Decode(ReadFile(output)), expected, 30.0);

  for (size_t k = 0; k < nodes.size(); ++k) {
    SCOPED_TRACE("node " + std::to_string(k + 1));
    EXPECT_EQ(ExitCode(nodes[k]->Stop()), 0) << nodes[k]->Stderr();
    EXPECT_EQ(nodes[k]->Stderr(), "");
    // No plane, group, side, pid or temporary file is left behind.
    EXPECT_EQ(ListDir(nodes[k]->work()), std::vector<std::string>{"MnN.par"});
  }
}

}  // namespace
}  // namespace strovan::testing
