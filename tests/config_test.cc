#include "launcher/config.h"

#include <string>

#include <gtest/gtest.h>

namespace strovan {
namespace {

const char kOnLines[] =
    "center.example 4000\n"
    "video.example 4001\n"
    "player.example 4002\n"
    "node1 5000 5001 5002\n"
    "decoder.example 6000 6001\n"
    "mux.example 7000 7001\n";

void ExpectFullConfig(const Config& c) {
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
    Config c;
    ParseNetConfig(text, &c);
    SCOPED_TRACE(text);
    ExpectFullConfig(c);
  }
}

TEST(NetConfigTest, AFileThatEndsEarlyLeavesTheRestAtTheirStartValues) {
  Config c;
  ParseNetConfig("center.example 4000\nvideo.example 4001\nplayer.example 4002\nnode1 5000 5001",
                 &c);
  EXPECT_EQ(c.strovanCmdPort, 5000);
  EXPECT_EQ(c.strovanDataPort, 5001);
  EXPECT_EQ(c.strovanQueryPort, 0);
  EXPECT_EQ(c.vekDecName, "");
  EXPECT_EQ(c.vekDecCtrlAckPort, 0);
  EXPECT_EQ(c.vekMuxName, "");
  EXPECT_EQ(c.vekMuxPort, 0);

  Config empty;
  ParseNetConfig("", &empty);
  EXPECT_EQ(empty.vekControlCenterName, "");
  EXPECT_EQ(empty.vekVideoServerName, "");
  EXPECT_EQ(empty.vekVideoServerPort, 0);
}

TEST(NetConfigTest, AnOverlongHostKeepsItsFirst1023Characters) {
  std::string host(5000, 'h');
  host[1022] = 'E';  // the last character kept
  std::string text = std::string(kOnLines);
  text.replace(0, std::string("center.example").size(), host);
  Config c;
  ParseNetConfig(text, &c);
  EXPECT_EQ(c.vekControlCenterName.size(), 1023u);
  EXPECT_EQ(c.vekControlCenterName.back(), 'E');
  // The rest of the token is dropped, not taken as the next value.
  EXPECT_EQ(c.vekControlCenterPort, 4000);
  EXPECT_EQ(c.vekMuxInitPort, 7001);
}

TEST(NetConfigTest, APortThatIsNotANumberEndsItsRecord) {
  // As the record scan does: the bad token starts the next record.
  Config c;
  ParseNetConfig("center.example port video.example 4001", &c);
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
    Config config;
    ParseGopParams(c.text, &config);
    EXPECT_EQ(config.N, c.n) << "text: " << c.text.substr(0, 40);
    EXPECT_EQ(config.M, c.m) << "text: " << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace strovan
