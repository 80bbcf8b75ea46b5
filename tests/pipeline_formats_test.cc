// The pipeline's formats: frame numbering, working-file names and the two
// configuration files.
#include "common/pipeline_formats.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace strovan {
namespace {

TEST(FrameNumberingTest, GroupsSpanTheirFrames) {
  struct Case {
    int N, M;
    std::int64_t g, first, last;
    const char* lastV;
  };
  const Case cases[] = {
      {15, 3, 0, 0, 12, "mid12.V"},  // group 0 is shorter
      {15, 3, 1, 13, 27, "mid27.V"},
      {15, 3, 2, 28, 42, "mid42.V"},
      {15, 3, 7, 103, 117, "mid117.V"},
      {15, 3, 123, 1843, 1857, "mid1857.V"},
      {15, 3, 2147483647, 32212254703, 32212254717, "mid32212254717.V"},
      {15, 1, 0, 0, 14, "mid14.V"},
      {15, 1, 1, 15, 29, "mid29.V"},
      {4, 2, 0, 0, 2, "mid2.V"},
      {4, 2, 1, 3, 6, "mid6.V"},
      {5, 5, 0, 0, 0, "mid0.V"},
      {5, 5, 1, 1, 5, "mid5.V"},
      {1, 1, 3, 3, 3, "mid3.V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N=" << c.N << " M=" << c.M << " g=" << c.g);
    EXPECT_EQ(FirstFrame(c.g, c.N, c.M), c.first);
    EXPECT_EQ(LastFrame(c.g, c.N, c.M), c.last);
    EXPECT_EQ(PlaneFileName(LastFrame(c.g, c.N, c.M), 'V'), c.lastV);
  }
  // Consecutive groups cover the frames without gap or overlap, and every
  // frame maps back to its group.
  for (auto [N, M] : {std::pair{15, 3}, {15, 1}, {15, 15}, {4, 2}, {1, 1}, {12, 5}}) {
    SCOPED_TRACE(::testing::Message() << "N=" << N << " M=" << M);
    for (int g = 0; g < 30; ++g) {
      EXPECT_EQ(FirstFrame(g + 1, N, M), LastFrame(g, N, M) + 1);
      for (std::int64_t f = FirstFrame(g, N, M); f <= LastFrame(g, N, M); ++f) {
        ASSERT_EQ(GroupOfFrame(f, N, M), g) << "frame " << f;
      }
    }
  }
}

TEST(FrameNumberingTest, RepeatsCompleteTheLastGroupExactly) {
  struct Case {
    int N, M;
    std::int64_t lastFrame, repeats, groups;
  };
  const Case cases[] = {
      {15, 3, 12, 0, 1},  // a clip of 13 frames is exactly group 0
      {15, 3, 0, 12, 1},  {15, 3, 13, 14, 2}, {15, 3, 27, 0, 2}, {15, 3, 49, 8, 4},
      {4, 2, 4, 2, 2},    {1, 1, 9, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N=" << c.N << " M=" << c.M << " last=" << c.lastFrame);
    EXPECT_EQ(RepeatsToCompleteGroup(c.lastFrame, c.N, c.M), c.repeats);
    EXPECT_EQ(GroupsForFrames(c.lastFrame + 1, c.N, c.M), c.groups);
  }
}

TEST(FrameNumberingTest, ShapesThatDescribeGroups) {
  EXPECT_TRUE(ValidGopShape(15, 3));
  EXPECT_TRUE(ValidGopShape(1, 1));
  EXPECT_TRUE(ValidGopShape(5, 5));
  EXPECT_FALSE(ValidGopShape(0, 0));
  EXPECT_FALSE(ValidGopShape(15, 0));
  EXPECT_FALSE(ValidGopShape(3, 4));
}

TEST(WorkingFileTest, GroupFileNames) {
  struct Case {
    int g;
    const char* encoded;
    const char* side;
  };
  const Case cases[] = {
      {0, "m000.m2v", "pskfile00"},     {7, "m007.m2v", "pskfile07"},
      {123, "m123.m2v", "pskfile123"},  {1234, "m1234.m2v", "pskfile1234"},
      {-1, "m-01.m2v", "pskfile-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodedGroupFileName(c.g), c.encoded);
    EXPECT_EQ(SideFileName(c.g), c.side);
  }
  EXPECT_EQ(PlaneFileName(0, 'Y'), "mid0.Y");
  EXPECT_EQ(PlaneFileName(117, 'U'), "mid117.U");
}

const char kOnLines[] =
    "center.example 4000\n"
    "video.example 4001\n"
    "player.example 4002\n"
    "node1 5000 5001 5002\n"
    "decoder.example 6000 6001\n"
    "mux.example 7000 7001\n";

void ExpectFullConfig(const NetConfig& c) {
  EXPECT_EQ(c.vekControlCenterName, "center.example");
  EXPECT_EQ(c.vekControlCenterPort, 4000);
  EXPECT_EQ(c.vekVideoServerName, "video.example");
  EXPECT_EQ(c.vekVideoServerPort, 4001);
  EXPECT_EQ(c.vekVideoPlayerName, "player.example");
  EXPECT_EQ(c.vekVideoPlayerPort, 4002);
  EXPECT_EQ(c.strovanCmdPort, 5000);
  EXPECT_EQ(c.strovanDataPort, 5001);
  EXPECT_EQ(c.strovanQueryPort, 5002);
  EXPECT_EQ(c.vekDecName, "decoder.example");
  EXPECT_EQ(c.vekDecCtrlPort, 6000);
  EXPECT_EQ(c.vekDecCtrlAckPort, 6001);
  EXPECT_EQ(c.vekMuxName, "mux.example");
  EXPECT_EQ(c.vekMuxPort, 7000);
  EXPECT_EQ(c.vekMuxInitPort, 7001);
}

TEST(NetConfigTest, OnlyTheOrderOfTokensCounts) {
  const std::string layouts[] = {
      kOnLines,
      "center.example 4000 video.example 4001 player.example 4002 node1 5000 5001 "
      "5002 decoder.example 6000 6001 mux.example 7000 7001",
      "center.example\n4000\n\n video.example\t4001 player.example\r\n4002 node1\n5000\n"
      "5001\n5002\ndecoder.example 6000\n6001 mux.example\n\n7000\n7001\n",
  };
  for (const std::string& text : layouts) {
    NetConfig c;
    EXPECT_EQ(ParseNetConfig(text, &c), 6);
    SCOPED_TRACE(text);
    ExpectFullConfig(c);
  }
}

TEST(NetConfigTest, AFileThatEndsEarlyLeavesTheRestAtTheirStartValues) {
  NetConfig c;
  EXPECT_EQ(ParseNetConfig(
                "center.example 4000\nvideo.example 4001\nplayer.example 4002\nnode1 5000 5001", &c),
            3);
  EXPECT_EQ(c.strovanCmdPort, 5000);
  EXPECT_EQ(c.strovanDataPort, 5001);
  EXPECT_EQ(c.strovanQueryPort, 0);
  EXPECT_EQ(c.vekDecName, "");
  EXPECT_EQ(c.vekDecCtrlAckPort, 0);
  EXPECT_EQ(c.vekMuxName, "");
  EXPECT_EQ(c.vekMuxPort, 0);

  NetConfig empty;
  EXPECT_EQ(ParseNetConfig("", &empty), 0);
  EXPECT_EQ(empty.vekControlCenterName, "");
  EXPECT_EQ(empty.vekVideoServerName, "");
  EXPECT_EQ(empty.vekVideoServerPort, 0);
}

TEST(NetConfigTest, AnOverlongHostKeepsItsFirst1023Characters) {
  std::string host(5000, 'h');
  host[1022] = 'E';  // the last character kept
  std::string text = std::string(kOnLines);
  text.replace(0, std::string("center.example").size(), host);
  NetConfig c;
  ParseNetConfig(text, &c);
  EXPECT_EQ(c.vekControlCenterName.size(), 1023u);
  EXPECT_EQ(c.vekControlCenterName.back(), 'E');
  // The rest of the token is dropped, not taken as the next value.
  EXPECT_EQ(c.vekControlCenterPort, 4000);
  EXPECT_EQ(c.vekMuxInitPort, 7001);
}

TEST(NetConfigTest, APortThatIsNotANumberEndsItsRecord) {
  // As the record scan does: the bad token starts the next record.
  NetConfig c;
  EXPECT_EQ(ParseNetConfig("center.example port video.example 4001", &c), 0);
  EXPECT_EQ(c.vekControlCenterName, "center.example");
  EXPECT_EQ(c.vekControlCenterPort, 0);
  EXPECT_EQ(c.vekVideoServerName, "port");
  EXPECT_EQ(c.vekVideoServerPort, 0);
  EXPECT_EQ(c.vekVideoPlayerName, "video.example");
  EXPECT_EQ(c.vekVideoPlayerPort, 4001);
}

TEST(GopParamsTest, ReadsTheLeadingIntegersOfLinesTwoAndThree) {
  struct Case {
    std::string text;
    int n;
    int m;
  };
  const Case cases[] = {
      {"title\n15 /* N */\n3 /* M */\nwidth 720\n", 15, 3},
      {"title\n  12\tframes\n1\n", 12, 1},
      {"title\n15\n", 15, 0},              // ends before line 3
      {"title\n", 0, 0},                   // ends before line 2
      {"", 0, 0},
      {"title\nfifteen\n3\n", 0, 3},       // no leading integer on line 2
      {"15\n3\n4\n", 3, 4},                // line 1 is never read as N
      {"title\r\n15\r\n3\r\n", 15, 3},
      // A line longer than the 1024-byte line buffer counts as two lines.
      {std::string(1023, 't') + "\n15\n3\n", 0, 15},
      {std::string(1022, 't') + "\n15\n3\n", 15, 3},
  };
  for (const Case& c : cases) {
    GopShape config;
    ParseGopParams(c.text, &config);
    EXPECT_EQ(config.N, c.n) << "text: " << c.text.substr(0, 40);
    EXPECT_EQ(config.M, c.m) << "text: " << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace strovan
