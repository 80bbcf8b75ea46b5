// Tests of the mpeg2encode program: it is run as the launcher runs it, on a
// synthetic clip in a temporary directory, and its output is decoded with
// libavcodec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tests/support/harness.h"
#include "tests/support/video.h"

#ifndef MPEG2ENCODE_BIN
#error "MPEG2ENCODE_BIN must name the mpeg2encode binary"
#endif

namespace {

namespace fs = std::filesystem;
using strovan::testing::MakeFrame;
using strovan::testing::Picture;
using strovan::testing::ReadFile;
using strovan::testing::TempDir;
using strovan::testing::Decode;

// The child is killed after this long: an encode of a few dozen small
// frames takes well under a second even in sanitizer builds.
constexpr auto kChildTimeout = std::chrono::seconds(60);

struct RunResult {
  int exit_code = -1;  // -1 when killed or not started.
  std::string out;
  std::string err;
};

// Runs mpeg2encode with `args` in `dir`, capturing its output; kills it
// if it outlives kChildTimeout.
RunResult RunEncoder(const fs::path& dir,
                     const std::vector<std::string>& args) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  std::string program = MPEG2ENCODE_BIN;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
  bool exited = false, timed_out = false;
  pollfd fds[3] = {
      {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || (!exited && pidfd >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      exited = true;
      fds[2].fd = -1;
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  // The child has exited or was just killed, so this returns promptly.
  waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Writes the plane files of frames [first, last] into `dir`.
void WriteClip(const fs::path& dir, int width, int height, int64_t first,
               int64_t last) {
  for (int64_t n = first; n <= last; ++n) {
    const Picture p = MakeFrame(width, height, n);
    const std::string base = "mid" + std::to_string(n);
    WriteFile(dir / (base + ".Y"), p.y);
    WriteFile(dir / (base + ".U"), p.u);
    WriteFile(dir / (base + ".V"), p.v);
  }
}

void WriteParams(const fs::path& dir, int n, int m, int width, int height,
                 int64_t bit_rate) {
  std::ofstream file(dir / "MnN.par");
  file << "encoder test clip\n"
       << n << "   N: frames per group\n"
       << m << "   M: anchor distance\n"
       << width << "  picture width\n"
       << height << "  picture height\n"
       << "25  frame rate\n"
       << bit_rate << "  bit rate\n";
}

// Checks that `decoded` are the synthetic clip's frames [first, last] in
// order, each by at least `min_psnr`.
void ExpectSourceFrames(const std::vector<Picture>& decoded, int width,
                        int height, int64_t first, int64_t last,
                        double min_psnr) {
  std::vector<Picture> sources;
  for (int64_t n = first; n <= last; ++n) {
    sources.push_back(MakeFrame(width, height, n));
  }
  strovan::testing::ExpectSourceFrames(decoded, sources, min_psnr);
}

// Names in `dir` that look like the encoder's temporaries.
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      names.push_back(name);
    }
  }
  return names;
}

std::string GroupFile(int group) {
  char name[32];
  snprintf(name, sizeof(name), "m%03d.m2v", group);
  return name;
}

struct GopCase {
  int n, m, width, height;
};

class EncoderGroupsTest : public ::testing::TestWithParam<GopCase> {};

// Encodes groups 0, 1 and 2 as the launcher would and checks that every
// group decodes on its own, that their concatenation decodes to exactly the
// source frames in display order, and that each group hits its share of
// the bit rate.
TEST_P(EncoderGroupsTest, GroupsDecodeAloneAndConcatenated) {
  const GopCase c = GetParam();
  constexpr int kGroups = 3;
  // A quarter bit per pixel puts the synthetic clip's quantisers mid-range
  // (4-15), so the rate control, not a quantiser limit, decides the size.
  const int64_t bit_rate = int64_t{c.width} * c.height * 25 / 4;
  // At this rate the clip decodes at 40-47 dB, while any other frame of the
  // clip matches a decoded picture at 24 dB at most (the moving pattern and
  // the marker blocks differ). 32 dB fails pictures decoded from wrong
  // references and leaves room for the encoder's own choices.
  constexpr double kMinPsnr = 32.0;
  TempDir temp;
  const fs::path dir = temp.path();
  const int64_t last_frame = int64_t{kGroups} * c.n - c.m;
  WriteClip(dir, c.width, c.height, 0, last_frame);
  WriteParams(dir, c.n, c.m, c.width, c.height, bit_rate);

  std::string concatenated;
  for (int g = 0; g < kGroups; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const RunResult run = RunEncoder(
        dir, {"MnN.par", GroupFile(g), "1", std::to_string(g)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_LE(std::count(run.out.begin(), run.out.end(), '\n'), 2);

    const int64_t first = g == 0 ? 0 : int64_t{g} * c.n - c.m + 1;
    const int64_t last = int64_t{g + 1} * c.n - c.m;
    const std::string stream = ReadFile(dir / GroupFile(g));
    ExpectSourceFrames(Decode(stream), c.width, c.height, first, last,
                       kMinPsnr);
    // Each process has only its own group to spend the bit rate on.
    // libavcodec's own rate control misses by 50-140 % here. The margin
    // covers runs of B pictures, whose quantisers are all chosen before the
    // first of them is coded.
    const double budget_bytes = bit_rate / 8.0 * (last - first + 1) / 25.0;
    EXPECT_NEAR(static_cast<double>(stream.size()), budget_bytes,
                0.2 * budget_bytes);

    // The side report lists every picture. The first coded one is the
    // group's only I picture; then every M-th frame (at most 17 apart, the
    // encoder's B picture limit) and the last frame are P pictures, the rest
    // B. The rate control predicts exactly this pattern.
    char report_name[32];
    snprintf(report_name, sizeof(report_name), "pskfile%02d", g);
    std::istringstream report(ReadFile(dir / report_name));
    std::string coded_first_type;
    std::string types(static_cast<size_t>(last - first + 1), '-');
    int64_t frame = 0, bytes = 0;
    std::string type;
    double q = 0;
    while (report >> frame >> type >> bytes >> q) {
      if (coded_first_type.empty()) coded_first_type = type;
      ASSERT_GE(frame, first);
      ASSERT_LE(frame, last);
      types[frame - first] = type[0];
    }
    EXPECT_EQ(coded_first_type, "I");
    const int coded_m = std::min(c.m, 17);
    std::string expected_types;
    for (int64_t k = 0; k <= last - first; ++k) {
      expected_types +=
          k == 0 ? 'I' : (k % coded_m == 0 || k == last - first ? 'P' : 'B');
    }
    EXPECT_EQ(types, expected_types);
    concatenated += stream;
  }
  EXPECT_TRUE(Temporaries(dir).empty());
  ExpectSourceFrames(Decode(concatenated), c.width, c.height, 0, last_frame,
                     kMinPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Gops, EncoderGroupsTest,
    ::testing::Values(
        // B pictures, group lengths (13, 15) not multiples of M, and a
        // width whose rows are padded in the frame buffers.
        GopCase{15, 3, 176, 144},
        // No B pictures; a size that is not a whole number of macroblocks.
        GopCase{12, 1, 200, 120},
        // More B pictures in a row than the encoder codes.
        GopCase{20, 19, 176, 144}),
    [](const ::testing::TestParamInfo<GopCase>& info) {
      return "N" + std::to_string(info.param.n) + "M" +
             std::to_string(info.param.m);
    });

// Frame numbers of large groups exceed 32 bits (g*N); they must still name
// the right plane files.
TEST(EncoderTest, LargeGroupNumbersUse64BitFrameNumbers) {
  constexpr int kWidth = 64, kHeight = 48, kN = 4, kM = 2;
  constexpr int64_t kGroup = 2147483647;
  const int64_t first = kGroup * kN - kM + 1;
  const int64_t last = (kGroup + 1) * kN - kM;
  TempDir temp;
  const fs::path dir = temp.path();
  WriteClip(dir, kWidth, kHeight, first, last);
  WriteParams(dir, kN, kM, kWidth, kHeight, 500000);
  const RunResult run = RunEncoder(
      dir, {"MnN.par", "big.m2v", "1", std::to_string(kGroup)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSourceFrames(Decode(ReadFile(dir / "big.m2v")), kWidth, kHeight,
                     first, last, 25.0);
}

struct BadInputCase {
  const char* name;
  // Changes the good setup (par file, group 0 planes of a 64x48 clip).
  void (*spoil)(const fs::path& dir);
  std::vector<std::string> args;
  const char* expected;  // Must appear in the error line.
};

void NoChange(const fs::path&) {}

void WriteParText(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / "MnN.par") << text;
}

void Resize(const fs::path& path, int delta) {
  fs::resize_file(path, fs::file_size(path) + delta);
}

const std::vector<std::string> kGoodArgs = {"MnN.par", "out.m2v", "1", "0"};

const BadInputCase kBadInputs[] = {
    {"MissingPlane", [](const fs::path& d) { fs::remove(d / "mid2.U"); },
     kGoodArgs, "mid2.U"},
    // Fails after pictures were written to the temporary.
    {"MissingLastPlane", [](const fs::path& d) { fs::remove(d / "mid6.V"); },
     kGoodArgs, "mid6.V"},
    {"ShortPlane", [](const fs::path& d) { Resize(d / "mid3.Y", -1); },
     kGoodArgs, "mid3.Y"},
    {"LongPlane", [](const fs::path& d) { Resize(d / "mid5.V", 1); }, kGoodArgs,
     "mid5.V"},
    {"MissingParameterFile",
     NoChange,
     {"absent.par", "out.m2v", "1", "0"},
     "absent.par"},
    {"TooFewLines",
     [](const fs::path& d) { WriteParText(d, "t\n8\n2\n64\n48\n"); }, kGoodArgs,
     "frame rate"},
    {"NonNumericWidth",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\nwide\n48\n25\n500000\n");
     },
     kGoodArgs, "picture width"},
    {"ZeroFramesPerGroup",
     [](const fs::path& d) {
       WriteParText(d, "t\n0\n1\n64\n48\n25\n500000\n");
     },
     kGoodArgs, "frames per group"},
    {"AnchorDistanceAboveGroup",
     [](const fs::path& d) {
       WriteParText(d, "t\n2\n3\n64\n48\n25\n500000\n");
     },
     kGoodArgs, "anchor distance"},
    {"OddWidth",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n63\n48\n25\n500000\n");
     },
     kGoodArgs, "even"},
    {"BitRateBeyondMainProfile",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n64\n48\n25\n80000001\n");
     },
     kGoodArgs, "more than MPEG-2 Main profile codes"},
    {"SizeBeyondMainProfile",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n2048\n48\n25\n500000\n");
     },
     kGoodArgs, "scale=1920:44"},
    {"AspectWithoutDenominator",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n64\n48\n25\n500000\n1\n16\n");
     },
     kGoodArgs, "sample aspect ratio"},
    {"FieldOrderOutOfRange",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n64\n48\n25\n500000\n1\n1:1\n3\n");
     },
     kGoodArgs, "field order"},
    {"GroupAfterTheClip",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n64\n48\n25\n500000\n1\n1:1\n0\n7\n");
     },
     {"MnN.par", "out.m2v", "1", "1"},
     "after the clip's 7 frames"},
    {"TooManyThreads",
     [](const fs::path& d) {
       WriteParText(d, "t\n8\n2\n64\n48\n25\n500000\n65\n");
     },
     kGoodArgs, "encoder threads"},
    {"UnsupportedInputForm",
     NoChange,
     {"MnN.par", "out.m2v", "2", "0"},
     "input form"},
    {"TooFewArguments",
     NoChange,
     {"MnN.par", "out.m2v", "1"},
     "expected 4 arguments"},
    {"NegativeGroup", NoChange, {"MnN.par", "out.m2v", "1", "-1"}, "negative"},
    {"NonNumericGroup",
     NoChange,
     {"MnN.par", "out.m2v", "1", "7x"},
     "group number"},
};

class EncoderBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

// Each bad input fails with one line on standard error naming the problem
// and leaves neither the output nor a temporary behind.
TEST_P(EncoderBadInputTest, FailsCleanlyWithOneLine) {
  const BadInputCase& c = GetParam();
  TempDir temp;
  const fs::path dir = temp.path();
  WriteClip(dir, 64, 48, 0, 6);  // Group 0 of N=8, M=2.
  WriteParText(dir, "t\n8\n2\n64\n48\n25\n500000\n");
  c.spoil(dir);

  const RunResult run = RunEncoder(dir, c.args);
  EXPECT_GT(run.exit_code, 0);
  EXPECT_EQ(run.err.rfind("mpeg2encode: ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir / "out.m2v"));
  EXPECT_TRUE(Temporaries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderBadInputTest, ::testing::ValuesIn(kBadInputs),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
