// The control-center stand-in: clip reading, progress text, command lines,
// and the feeder program against fake nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/process.h"
#include "tools/command_line.h"
#include "tools/frame_reader.h"
#include "tools/progress.h"

namespace strovan::tools {
namespace {

using namespace strovan::testing;

// Frame n of a test clip: every byte tells the frame and the position.
std::string FrameBytes(int width, int height, int n) {
  std::string bytes(static_cast<size_t>(width) * height * 3 / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(n * 31 + i);
  return bytes;
}

std::string Y4mClip(int width, int height, int frames, const std::string& frameLine = "FRAME") {
  std::string clip = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                     " F25:1 Ip A1:1 C420jpeg\n";
  for (int n = 0; n < frames; ++n) clip += frameLine + "\n" + FrameBytes(width, height, n);
  return clip;
}

TEST(Y4mHeaderTest, TakesThe420VariantsWithTheirShapeAndFieldOrder) {
  struct Case {
    std::string line;
    int width, height, rateNum, rateDen, sarNum, sarDen;
    FieldOrder order;
  };
  const auto p = FieldOrder::kProgressive, t = FieldOrder::kTopFirst,
             b = FieldOrder::kBottomFirst;
  const Case cases[] = {
      {"YUV4MPEG2 W1280 H720 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG", 1280, 720, 25, 1, 1, 1, p},
      {"YUV4MPEG2 W352 H288 F30000:1001", 352, 288, 30000, 1001, 0, 0, p},  // no C tag
      {"YUV4MPEG2 C420mpeg2 H4 W8 A0:0 I?", 8, 4, 0, 0, 0, 0, p},
      {"YUV4MPEG2 W8 H4 C420paldv It", 8, 4, 0, 0, 0, 0, t},
      {"YUV4MPEG2 W720 H576 F25:1 Ib A64:45", 720, 576, 25, 1, 64, 45, b},
      {"YUV4MPEG2 W8 H4 Im", 8, 4, 0, 0, 0, 0, t},  // mixed: coded as top field first
      {"YUV4MPEG2  W8  H4 C420 ", 8, 4, 0, 0, 0, 0, p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VideoFormat f;
    std::string error;
    ASSERT_TRUE(ParseY4mHeader(c.line, &f, &error)) << error;
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.rateNum, c.rateNum);
    EXPECT_EQ(f.rateDen, c.rateDen);
    EXPECT_EQ(f.sarNum, c.sarNum);
    EXPECT_EQ(f.sarDen, c.sarDen);
    EXPECT_EQ(f.fieldOrder, c.order);
    EXPECT_EQ(f.lumaBytes, static_cast<size_t>(c.width) * c.height);
    EXPECT_EQ(f.chromaBytes, f.lumaBytes / 4);
    EXPECT_EQ(f.frameBytes, f.lumaBytes * 3 / 2);
  }
}

TEST(Y4mHeaderTest, RefusesWhatItCannotSend) {
  struct Case {
    std::string line, errorPart;
  };
  const Case cases[] = {
      {"YUV4MPEG2 W8 H4 C422", "the clip is 4:2:2 (C422); the encoder takes 8-bit 4:2:0 "
                                "only: convert it with ffmpeg -pix_fmt yuv420p"},
      {"YUV4MPEG2 W8 H4 C444", "the clip is 4:4:4 (C444)"},
      {"YUV4MPEG2 W8 H4 Cmono", "the clip is grey (Cmono)"},
      {"YUV4MPEG2 W8 H4 C420p10 XYSCSS=420P10", "the clip is 10-bit 4:2:0 (C420p10)"},
      {"YUV4MPEG2 W8 H4 C422p12", "the clip is 12-bit 4:2:2 (C422p12)"},
      {"YUV4MPEG2 W8 H4 Cmono16", "the clip is 16-bit grey (Cmono16)"},
      {"YUV4MPEG2 W8 H4 C444alpha", "the clip is 4:4:4 with alpha (C444alpha)"},
      {"YUV4MPEG2 H4 C420", "lacks the width"},
      {"YUV4MPEG2 W7 H4", "the picture is 7x4; MPEG-2 4:2:0 needs an even width and height: "
                          "convert it with ffmpeg -vf scale=6:4"},
      {"YUV4MPEG2 W8 H4 A16", "bad sample aspect ratio"},
      {"YUV4MPEG2 W8 H4 Ix", "bad interlacing"},
      {"YUV4MPEG2 W0 H4", "bad width"},
      {"YUV4MPEG2 W8 H4 F25", "bad frame rate"},
      {"YUV4MPEG W8 H4", "not a YUV4MPEG2 stream"},
      {"RIFF", "not a YUV4MPEG2 stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VideoFormat f;
    std::string error;
    EXPECT_FALSE(ParseY4mHeader(c.line, &f, &error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

// A reader over a file holding `content`.
class ReaderFixture {
 public:
  explicit ReaderFixture(const std::string& content) {
    WriteFile(dir_ / "clip", content);
    fd_ = ::open((dir_ / "clip").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ReaderFixture() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Takes the next frame into *frame: read, or skipped and then fetched
// from the file at the offset the reader gives, as a sender would.
FrameReader::Result NextFrame(FrameReader& reader, bool skip, int fd, std::string* frame,
                              std::string* error) {
  if (!skip) return reader.ReadFrame(frame->data(), error);
  off_t offset = -1;
  FrameReader::Result r = reader.SkipFrame(&offset, error);
  if (r == FrameReader::Result::kFrame &&
      ::pread(fd, frame->data(), frame->size(), offset) != static_cast<ssize_t>(frame->size())) {
    ADD_FAILURE() << "offset " << offset << " is not a whole frame in the file";
  }
  return r;
}

TEST(FrameReaderTest, ReadsFramesWithOrWithoutParameters) {
  for (const bool skip : {false, true}) {
    for (const std::string frameLine : {"FRAME", "FRAME Ip XTAG=1"}) {
      SCOPED_TRACE(frameLine + (skip ? ", skipped" : ", read"));
      ReaderFixture clip(Y4mClip(8, 4, 3, frameLine));
      FrameReader reader(clip.fd());
      EXPECT_TRUE(reader.Seekable());
      std::string error;
      ASSERT_TRUE(reader.OpenY4m(&error)) << error;
      ASSERT_EQ(reader.format().frameBytes, 48u);
      if (frameLine == "FRAME") {
        EXPECT_EQ(reader.FrameCountHint(), 3);
      }
      std::string frame(48, '\0');
      for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(NextFrame(reader, skip, clip.fd(), &frame, &error), FrameReader::Result::kFrame)
            << error;
        EXPECT_EQ(frame, FrameBytes(8, 4, n)) << "frame " << n;
      }
      EXPECT_EQ(NextFrame(reader, skip, clip.fd(), &frame, &error), FrameReader::Result::kEnd);
      EXPECT_EQ(reader.framesRead(), 3);
    }
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(FrameReader(pipeFds[0]).Seekable());
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(FrameReaderTest, TellsATruncatedOrBrokenStreamFromItsEnd) {
  struct Case {
    std::string content;
    bool raw;
    int wholeFrames;
    FrameReader::Result last;
    std::string errorPart;
  };
  const std::string clip = Y4mClip(8, 4, 2);
  const Case cases[] = {
      {clip.substr(0, clip.size() - 10), false, 1, FrameReader::Result::kTruncated,
       "inside frame 1 (38 of 48 bytes)"},
      {clip + "FRA", false, 2, FrameReader::Result::kTruncated, "header of frame 2"},
      {clip + "FRAMES\n", false, 2, FrameReader::Result::kError, "expected a FRAME header"},
      {FrameBytes(8, 4, 0) + FrameBytes(8, 4, 1), true, 2, FrameReader::Result::kEnd, ""},
      {FrameBytes(8, 4, 0) + "abc", true, 1, FrameReader::Result::kTruncated, "3 of 48 bytes"},
  };
  for (const bool skip : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.errorPart + (skip ? ", skipped" : ", read"));
      ReaderFixture file(c.content);
      FrameReader reader(file.fd());
      std::string error;
      ASSERT_TRUE(c.raw ? reader.OpenRaw(8, 4, &error) : reader.OpenY4m(&error)) << error;
      std::string frame(48, '\0');
      FrameReader::Result r;
      while ((r = NextFrame(reader, skip, file.fd(), &frame, &error)) ==
             FrameReader::Result::kFrame) {
      }
      EXPECT_EQ(r, c.last);
      EXPECT_EQ(reader.framesRead(), c.wholeFrames);
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
}

TEST(ProgressTest, ShowsTotalsAndTimeLeftOnlyWhenKnown) {
  EXPECT_EQ(FormatProgress({120, 240, 7, 16, 2.5}),
            "frame=  120/240 group=   7/16 fps= 48.0 elapsed=00:00:02.50 eta=00:00:02.50");
  EXPECT_EQ(FormatProgress({120, -1, 7, -1, 2.5}),
            "frame=  120 group=   7 fps= 48.0 elapsed=00:00:02.50");
  EXPECT_EQ(FormatProgress({0, 240, 0, 16, 0.001}),
            "frame=    0/240 group=   0/16 fps=  --- elapsed=00:00:00.00");
  EXPECT_EQ(FormatDuration(3723.456), "01:02:03.46");
}

TEST(CommandLineTest, ParsesLongOptionsAndValues) {
  const LongOption known[] = {{"node", true}, {"raw", false}};
  auto parse = [&](std::vector<const char*> argv, ParsedArgs* args, std::string* error) {
    argv.insert(argv.begin(), "prog");
    return ParseArgs(static_cast<int>(argv.size()), argv.data(), known, args, error);
  };
  ParsedArgs args;
  std::string error;
  ASSERT_TRUE(parse({"--node", "a:1:2", "in.y4m", "--raw", "--node=b:3:4", "--", "--x", "-"},
                    &args, &error))
      << error;
  EXPECT_EQ(args.All("node"), (std::vector<std::string>{"a:1:2", "b:3:4"}));
  EXPECT_TRUE(args.Has("raw"));
  EXPECT_EQ(args.positionals, (std::vector<std::string>{"in.y4m", "--x", "-"}));
  for (std::vector<const char*> bad : {std::vector<const char*>{"--nod", "x"}, {"--node"},
                                       {"--raw=1"}, {"-n"}}) {
    ParsedArgs ignored;
    EXPECT_FALSE(parse(bad, &ignored, &error)) << bad[0];
  }

  NodeAddress node;
  ASSERT_TRUE(ParseNodeAddress("node-2.example:5001:5000", &node));
  EXPECT_EQ(node.host, "node-2.example");
  EXPECT_EQ(node.dataPort, 5001);
  EXPECT_EQ(node.cmdPort, 5000);
  for (const char* bad : {"host:5001", ":1:2", "h:0:2", "h:1:65536", "h:1:x", "h::2"}) {
    EXPECT_FALSE(ParseNodeAddress(bad, &node)) << bad;
  }
  int w = 0, h = 0;
  ASSERT_TRUE(ParseFrameSize("1280x720", &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  for (const char* bad : {"1280", "1280x", "x720", "-2x4", "2x4x6"}) {
    EXPECT_FALSE(ParseFrameSize(bad, &w, &h)) << bad;
  }
  double seconds = 0;
  EXPECT_TRUE(ParseSeconds("0.5", &seconds));
  EXPECT_EQ(seconds, 0.5);
  for (const char* bad : {"0", "-1", "1s", "", "inf"}) EXPECT_FALSE(ParseSeconds(bad, &seconds)) << bad;
}

// What a fake node received over one connection: an upload (name and
// content) or a command (a block alone).
struct Received {
  std::string name;
  std::string content;
};

std::vector<Received> Split(const std::vector<FakePeer::Connection>& connections) {
  std::vector<Received> out;
  for (const auto& c : connections) {
    EXPECT_GE(c.bytes.size(), 1024u);
    std::string block = c.bytes.substr(0, 1024);
    out.push_back({block.substr(0, block.find('\0')), c.bytes.substr(std::min<size_t>(1024, c.bytes.size()))});
  }
  return out;
}

// Writes `content` into the FIFO at `path` once a reader has opened it,
// giving up after a few seconds without one.
void FeedFifo(const std::string& path, const std::string& content) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int fd;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, 0);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ADD_FAILURE() << "writing the clip into the pipe failed";
  }
  ::close(fd);
}

TEST(VekFeederTest, UploadsEachGroupToItsNodeThenSendsTheGroup) {
  // N=4, M=2: group 0 is frames 0-2, group 1 frames 3-6. Five frames end
  // inside group 1, so frame 4 is sent three times, as frames 4, 5 and 6.
  constexpr int kWidth = 8, kHeight = 4, kFrames = 5;
  // A file is sent straight from the kernel, a pipe through buffers.
  for (const bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
    TempDir dir;
    const std::string clip = Y4mClip(kWidth, kHeight, kFrames, "FRAME Ip");
    const std::string input = dir / (fromPipe ? "clip.fifo" : "clip.y4m");
    if (fromPipe) {
      ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    } else {
      WriteFile(input, clip);
    }
    WriteFile(dir / "MnN.par", "title\n4 frames per group\n2 anchor distance\n");
    // Each node's data and command ports are one fake peer, so its record
    // shows the uploads and the command in the order they were sent.
    FakePeer node1, node2;
    const std::string p1 = std::to_string(node1.port()), p2 = std::to_string(node2.port());
    // The clip as standard input when it is a file; a FIFO is named, so
    // that the feeder opens it and the test can write to it.
    ChildProcess feeder({VEK_FEEDER_BIN, "--par", dir / "MnN.par", "--node",
                         "127.0.0.1:" + p1 + ":" + p1, "--node", "localhost:" + p2 + ":" + p2,
                         fromPipe ? input : "-"},
                        fromPipe ? "" : input);
    feeder.Start();
    if (fromPipe) FeedFifo(input, clip);
    ASSERT_EQ(ExitCode(feeder.WaitExit()), 0) << feeder.Stderr();

    struct Expected {
      FakePeer* node;
      int group;
      std::vector<int> frames;  // the frame numbers, and which clip frame each is
      std::vector<int> sources;
    };
    const Expected expected[] = {{&node1, 0, {0, 1, 2}, {0, 1, 2}},
                                 {&node2, 1, {3, 4, 5, 6}, {3, 4, 4, 4}}};
    for (const Expected& e : expected) {
      SCOPED_TRACE("group " + std::to_string(e.group));
      const size_t count = e.frames.size() * 3 + 1;
      std::vector<Received> got = Split(e.node->WaitFor(count));
      ASSERT_EQ(got.size(), count);
      for (size_t i = 0; i < e.frames.size(); ++i) {
        const std::string frame = FrameBytes(kWidth, kHeight, e.sources[i]);
        const std::string planes[] = {frame.substr(0, 32), frame.substr(32, 8), frame.substr(40, 8)};
        for (int p = 0; p < 3; ++p) {
          const Received& r = got[3 * i + p];
          EXPECT_EQ(r.name, "mid" + std::to_string(e.frames[i]) + "." + "YUV"[p]);
          EXPECT_EQ(r.content, planes[p]) << r.name;
        }
      }
      EXPECT_EQ(got.back().name, std::to_string(e.group)) << "the command comes last";
      EXPECT_EQ(got.back().content, "");
    }
    EXPECT_NE(feeder.Stderr().find("repeating its last frame 2 times"), std::string::npos)
        << feeder.Stderr();
  }
}

TEST(VekFeederTest, NamesTheNodeThatCannotBeReached) {
  TempDir dir;
  WriteFile(dir / "clip.yuv", FrameBytes(8, 4, 0) + FrameBytes(8, 4, 1));
  FakePeer node1;
  const int nobody = FreePort();
  const std::string p1 = std::to_string(node1.port());
  ChildProcess feeder({VEK_FEEDER_BIN, "--size", "8x4", "--frames-per-group", "1",
                       "--anchor-distance", "1", "--node", "127.0.0.1:" + p1 + ":" + p1, "--node",
                       "127.0.0.1:" + std::to_string(nobody) + ":" + p1, dir / "clip.yuv"});
  feeder.Start();
  EXPECT_EQ(ExitCode(feeder.WaitExit()), 1);
  const std::string err = feeder.Stderr();
  EXPECT_NE(err.find("vek-feeder: cannot reach node 2 (127.0.0.1:" + std::to_string(nobody) +
                     ", its data port)"),
            std::string::npos)
      << err;
}

TEST(VekFeederTest, RefusesInputItCannotSend) {
  TempDir dir;
  WriteFile(dir / "c422.y4m", "YUV4MPEG2 W8 H4 C422\nFRAME\n" + std::string(64, 'x'));
  WriteFile(dir / "empty.y4m", "YUV4MPEG2 W8 H4\n");
  struct Case {
    std::vector<std::string> args;
    std::string errorPart;
  };
  const Case cases[] = {
      {{dir / "c422.y4m"}, "the clip is 4:2:2 (C422)"},
      {{dir / "empty.y4m"}, "no frames"},
      {{dir / "missing.y4m"}, "cannot open"},
      {{"--anchor-distance", "16", dir / "empty.y4m"}, "N=15 and M=16"},
      {{"--first-group", "1", "--size", "8x4", dir / "c422.y4m"}, "group 1 starts with frame 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorPart);
    std::vector<std::string> argv = {VEK_FEEDER_BIN, "--node", "127.0.0.1:1:1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess feeder(argv);
    feeder.Start();
    EXPECT_EQ(ExitCode(feeder.WaitExit()), 1);
    EXPECT_NE(feeder.Stderr().find(c.errorPart), std::string::npos) << feeder.Stderr();
  }
}

// Clips that no MPEG-2 Main-profile stream can carry, or that are not 8-bit
// 4:2:0, are refused with exactly one line that says how to convert them,
// before anything reaches a node.
TEST(VekFeederTest, RefusesFormatsMpeg2CannotCarryBeforeAnyUpload) {
  struct Case {
    std::string header, refusal;
  };
  const Case cases[] = {
      {"W8 H4 F25:1 C422", "the clip is 4:2:2 (C422); the encoder takes 8-bit 4:2:0 only: "
                           "convert it with ffmpeg -pix_fmt yuv420p"},
      {"W8 H4 F25:1 C444", "the clip is 4:4:4 (C444); the encoder takes 8-bit 4:2:0 only: "
                           "convert it with ffmpeg -pix_fmt yuv420p"},
      {"W8 H4 F25:1 C420p10", "the clip is 10-bit 4:2:0 (C420p10); the encoder takes 8-bit "
                              "4:2:0 only: convert it with ffmpeg -pix_fmt yuv420p"},
      {"W8 H4 F25:1 Cmono", "the clip is grey (Cmono); the encoder takes 8-bit 4:2:0 only: "
                            "convert it with ffmpeg -pix_fmt yuv420p"},
      {"W853 H480 F25:1", "the picture is 853x480; MPEG-2 4:2:0 needs an even width and "
                          "height: convert it with ffmpeg -vf scale=852:480"},
      {"W3840 H2160 F25:1", "the picture is 3840x2160, larger than MPEG-2 Main profile codes "
                            "(1920x1152 at most): convert it with ffmpeg -vf scale=1920:1080"},
      {"W1920 H1080 F60:1", "1920x1080 at 60 fps is more than MPEG-2 Main profile codes "
                            "(62668800 luma samples per second at most): halve its rate with "
                            "ffmpeg -vf fps=30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TempDir dir;
    // The header alone: the refusal must come before any frame is read.
    WriteFile(dir / "clip.y4m", "YUV4MPEG2 " + c.header + "\n");
    FakePeer node;
    const std::string port = std::to_string(node.port());
    ChildProcess feeder({VEK_FEEDER_BIN, "--node", "127.0.0.1:" + port + ":" + port,
                         dir / "clip.y4m"});
    feeder.Start();
    EXPECT_EQ(ExitCode(feeder.WaitExit()), 1);
    EXPECT_EQ(feeder.Stderr(), "vek-feeder: " + (dir / "clip.y4m") + ": " + c.refusal + "\n");
    EXPECT_TRUE(node.connections().empty()) << "nothing may be uploaded";
  }
}

// A clip at a rate MPEG-2 cannot signal is sent as the frames of the rate
// it is coded at: 10 fps as 30 fps with each frame three times, split at
// the group boundaries, and the feeder says so once.
TEST(VekFeederTest, RepeatsFramesOfALowRateAcrossGroups) {
  // N=4, M=2: group 0 is frames 0-2, group 1 frames 3-6. Two clip frames
  // become coded frames 0-2 (clip frame 0) and 3-5 (clip frame 1); frame 6
  // completes group 1.
  constexpr int kWidth = 8, kHeight = 4;
  TempDir dir;
  std::string clip = "YUV4MPEG2 W8 H4 F10:1 Ip A1:1 C420jpeg\n";
  for (int n = 0; n < 2; ++n) clip += "FRAME\n" + FrameBytes(kWidth, kHeight, n);
  WriteFile(dir / "clip.y4m", clip);
  FakePeer node1, node2;
  const std::string p1 = std::to_string(node1.port()), p2 = std::to_string(node2.port());
  ChildProcess feeder({VEK_FEEDER_BIN, "--frames-per-group", "4", "--anchor-distance", "2",
                       "--node", "127.0.0.1:" + p1 + ":" + p1, "--node",
                       "127.0.0.1:" + p2 + ":" + p2, dir / "clip.y4m"});
  feeder.Start();
  ASSERT_EQ(ExitCode(feeder.WaitExit()), 0) << feeder.Stderr();
  const struct {
    FakePeer* node;
    std::vector<int> sources;  // the clip frame behind each coded frame
    int firstFrame;
  } expected[] = {{&node1, {0, 0, 0}, 0}, {&node2, {1, 1, 1, 1}, 3}};
  for (const auto& e : expected) {
    const size_t count = e.sources.size() * 3 + 1;
    std::vector<Received> got = Split(e.node->WaitFor(count));
    ASSERT_EQ(got.size(), count);
    for (size_t i = 0; i < e.sources.size(); ++i) {
      EXPECT_EQ(got[3 * i].name, "mid" + std::to_string(e.firstFrame + i) + ".Y");
      EXPECT_EQ(got[3 * i].content, FrameBytes(kWidth, kHeight, e.sources[i]).substr(0, 32));
    }
  }
  const std::string err = feeder.Stderr();
  const std::string note =
      "vek-feeder: the clip's 10 fps is coded as 30 fps: each frame is sent 3 times, so "
      "decoders show 3 frames for each\n";
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find(note), err.rfind(note)) << "said once: " << err;
  EXPECT_NE(err.find("sent 2 frames as 6 coded frames and 1 repeat of the last frame"),
            std::string::npos)
      << err;
}

// --plan prints how a clip would be coded; --convert writes the frames as
// they would be sent, which the demo compares the output with.
TEST(VekFeederTest, PrintsThePlanAndConvertsWithoutNodes) {
  TempDir dir;
  std::string clip = "YUV4MPEG2 W8 H4 F25:2 Ib A16:11 C420jpeg\n";
  for (int n = 0; n < 3; ++n) clip += "FRAME\n" + FrameBytes(8, 4, n);
  WriteFile(dir / "clip.y4m", clip);

  ChildProcess plan({VEK_FEEDER_BIN, "--plan", dir / "clip.y4m"});
  plan.Start();
  ASSERT_EQ(ExitCode(plan.WaitExit()), 0) << plan.Stderr();
  EXPECT_EQ(plan.Stdout(),
            "width=8 height=4 source_rate=25/2 coded_rate=25 rate_code=3 mapping=repeated "
            "repeat=2 decimate=1 sar=16:11 aspect_code=4 field_order=bff frames=3 "
            "coded_frames=6 note=the clip's 25/2 fps (12.500) is coded as 25 fps: each frame is "
            "sent 2 times, so decoders show 2 frames for each\n");

  ChildProcess convert({VEK_FEEDER_BIN, "--convert", dir / "coded.y4m", dir / "clip.y4m"});
  convert.Start();
  ASSERT_EQ(ExitCode(convert.WaitExit()), 0) << convert.Stderr();
  std::string expected = "YUV4MPEG2 W8 H4 F25:1 Ib A16:11 C420jpeg\n";
  for (int n : {0, 0, 1, 1, 2, 2}) expected += "FRAME\n" + FrameBytes(8, 4, n);
  EXPECT_EQ(ReadFile(dir / "coded.y4m"), expected);
}

}  // namespace
}  // namespace strovan::tools
