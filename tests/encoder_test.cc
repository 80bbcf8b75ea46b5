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

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#ifndef MPEG2ENCODE_BIN
#error "MPEG2ENCODE_BIN must name the mpeg2encode binary"
#endif

namespace {

namespace fs = std::filesystem;

// The child is killed after this long: an encode of a few dozen small
// frames takes well under a second even in sanitizer builds.
constexpr auto kChildTimeout = std::chrono::seconds(60);

// A directory from mkdtemp, removed with its contents at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "encoder_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

// One synthetic 4:2:0 frame.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
};

// Frame `n` of the synthetic clip: smooth patterns that move a few samples
// per frame, plus a row of 16x16 blocks near the top left spelling `n` in
// binary (dark 0, bright 1), so consecutive frames differ clearly.
Picture MakeFrame(int width, int height, int64_t n) {
  Picture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(width / 2) * (height / 2));
  p.v.resize(p.u.size());
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const double value = 128 + 50 * std::sin((col + 3.0 * n) / 9.0) *
                                     std::cos((row - 2.0 * n) / 13.0);
      p.y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(value);
    }
  }
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t level = (n >> bit) & 1 ? 224 : 32;
    for (int row = 16; row < 32; ++row) {
      for (int col = 16 + 16 * bit; col < 32 + 16 * bit; ++col) {
        p.y[static_cast<size_t>(row) * width + col] = level;
      }
    }
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int col = 0; col < width / 2; ++col) {
      const size_t i = static_cast<size_t>(row) * (width / 2) + col;
      p.u[i] = static_cast<uint8_t>(128 + 40 * std::sin((col + n) / 7.0));
      p.v[i] = static_cast<uint8_t>(128 + 40 * std::cos((row + n) / 5.0));
    }
  }
  return p;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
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

// Decodes an MPEG-2 elementary stream; fails the test on decoder errors.
std::vector<Picture> Decode(const std::string& stream) {
  std::vector<Picture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);

  const auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : frame->width / 2;
        const int h = plane == 0 ? frame->height : frame->height / 2;
        std::vector<uint8_t>& dst = plane == 0 ? p.y : plane == 1 ? p.u : p.v;
        for (int row = 0; row < h; ++row) {
          const uint8_t* src =
              frame->data[plane] + row * frame->linesize[plane];
          dst.insert(dst.end(), src, src + w);
        }
      }
      pictures.push_back(std::move(p));
    }
  };
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  // The parser needs one call with no data to release the last picture.
  for (bool flushing = false; !flushing;) {
    flushing = left == 0;
    const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size,
                                      data, static_cast<int>(left),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= static_cast<size_t>(used);
    if (packet->size > 0) {
      EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
      receive();
    }
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return pictures;
}

// PSNR of all three planes of `a` against `b` (same size).
double Psnr(const Picture& a, const Picture& b) {
  double sum = 0;
  size_t count = 0;
  for (const auto& [pa, pb] :
       {std::pair{&a.y, &b.y}, std::pair{&a.u, &b.u}, std::pair{&a.v, &b.v}}) {
    for (size_t i = 0; i < pa->size(); ++i) {
      const double d = static_cast<double>((*pa)[i]) - (*pb)[i];
      sum += d * d;
    }
    count += pa->size();
  }
  const double mse = sum / static_cast<double>(count);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Checks that `decoded` are the source frames [first, last] in order: each
// decoded picture must match its own source frame better than any other
// frame of the range, and by at least `min_psnr`.
void ExpectSourceFrames(const std::vector<Picture>& decoded, int width,
                        int height, int64_t first, int64_t last,
                        double min_psnr) {
  ASSERT_EQ(static_cast<int64_t>(decoded.size()), last - first + 1);
  std::vector<Picture> sources;
  for (int64_t n = first; n <= last; ++n) {
    sources.push_back(MakeFrame(width, height, n));
  }
  for (size_t k = 0; k < decoded.size(); ++k) {
    ASSERT_EQ(decoded[k].width, width);
    ASSERT_EQ(decoded[k].height, height);
    size_t best = 0;
    double best_psnr = -1;
    for (size_t s = 0; s < sources.size(); ++s) {
      const double psnr = Psnr(decoded[k], sources[s]);
      if (psnr > best_psnr) {
        best_psnr = psnr;
        best = s;
      }
    }
    EXPECT_EQ(best, k) << "decoded picture " << k << " looks like frame "
                       << first + static_cast<int64_t>(best);
    EXPECT_GE(best_psnr, min_psnr) << "decoded picture " << k;
  }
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
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int64_t last_frame = int64_t{kGroups} * c.n - c.m;
  WriteClip(dir.path(), c.width, c.height, 0, last_frame);
  WriteParams(dir.path(), c.n, c.m, c.width, c.height, bit_rate);

  std::string concatenated;
  for (int g = 0; g < kGroups; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    const RunResult run = RunEncoder(
        dir.path(), {"MnN.par", GroupFile(g), "1", std::to_string(g)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_LE(std::count(run.out.begin(), run.out.end(), '\n'), 2);

    const int64_t first = g == 0 ? 0 : int64_t{g} * c.n - c.m + 1;
    const int64_t last = int64_t{g + 1} * c.n - c.m;
    const std::string stream = ReadText(dir.path() / GroupFile(g));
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
    std::istringstream report(ReadText(dir.path() / report_name));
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
  EXPECT_TRUE(Temporaries(dir.path()).empty());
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
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteClip(dir.path(), kWidth, kHeight, first, last);
  WriteParams(dir.path(), kN, kM, kWidth, kHeight, 500000);
  const RunResult run = RunEncoder(
      dir.path(), {"MnN.par", "big.m2v", "1", std::to_string(kGroup)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectSourceFrames(Decode(ReadText(dir.path() / "big.m2v")), kWidth, kHeight,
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
    {"FrameRateWithoutMpeg2Code",
     [](const fs::path& d) { WriteParText(d, "t\n8\n2\n64\n48\n7\n500000\n"); },
     kGoodArgs, "7/1"},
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
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteClip(dir.path(), 64, 48, 0, 6);  // Group 0 of N=8, M=2.
  WriteParText(dir.path(), "t\n8\n2\n64\n48\n25\n500000\n");
  c.spoil(dir.path());

  const RunResult run = RunEncoder(dir.path(), c.args);
  EXPECT_GT(run.exit_code, 0);
  EXPECT_EQ(run.err.rfind("mpeg2encode: ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(dir.path() / "out.m2v"));
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderBadInputTest, ::testing::ValuesIn(kBadInputs),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
