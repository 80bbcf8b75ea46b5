// vek-feeder: the control-center stand-in. See --help.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/pipeline_formats.h"
#include "tools/command_line.h"
#include "tools/feeder.h"

namespace {

using namespace strovan::tools;

constexpr const char* kUsage = R"(Usage: vek-feeder [options] --node HOST:DATAPORT:CMDPORT [--node ...] INPUT

Stands in for the pipeline's control center. Reads a clip and, group by
group, uploads the planes of the group's frames to one node's data port
(as mid<frame>.Y, .U and .V) and then sends the group's number to that
node's command port. Groups go to the nodes in turn.

INPUT is a YUV4MPEG2 file (8-bit 4:2:0), or - for standard input, e.g.
  ffmpeg -i any-video -f yuv4mpegpipe -pix_fmt yuv420p - | vek-feeder ... -
A frame rate that MPEG-2 cannot signal is coded as one it can: within
0.1 % the frames are kept, a lower rate repeats each frame, a higher one
drops frames, and any other is resampled (a line says so). Sizes and rates
that no MPEG-2 Main-profile level holds, and samples other than 8-bit 4:2:0,
are refused before anything is sent, with the ffmpeg option that converts
them.

Frames are numbered from 0; with N frames per group and anchor distance M,
group g holds frames g*N-M+1 to (g+1)*N-M (group 0 starts at frame 0). A
clip that ends inside a group is completed by repeating its last frame.

Options:
  --node HOST:DATAPORT:CMDPORT  a node, by its data and command ports
                      (repeat for more nodes; the first gets the first group)
  --size WxH          the input is headerless 4:2:0 frames of this size
  --frames-per-group N  N (default 15)
  --anchor-distance M   M (default 3)
  --par FILE          take N and M from a GOP parameter file (MnN.par:
                      line 2 begins with N, line 3 with M)
  --first-group G     start with group G, skipping the clip's frames before
                      it (default 0)
  --connect-timeout SECONDS  give up on a node after this long (default 10)
  --plan              send nothing: read the clip and print one line of
                      key=value pairs saying how it would be coded (sizes,
                      source_rate, coded_rate, rate_code, mapping, repeat,
                      decimate, sar, aspect_code, field_order, frames,
                      coded_frames, note=the rest of the line)
  --convert FILE      send nothing: write the frames as they would be sent
                      (before the last group is completed) to a YUV4MPEG2
                      file at the coded rate
  --help              show this text

Progress goes to standard error. Exit status 0 when every group was handed
to its node, 1 otherwise.
)";

constexpr LongOption kOptions[] = {
    {"node", true},           {"size", true}, {"frames-per-group", true},
    {"anchor-distance", true}, {"par", true},  {"first-group", true},
    {"connect-timeout", true}, {"plan", false}, {"convert", true}, {"help", false},
};

int Fail(const std::string& message) { return FailWith("vek-feeder", message); }

}  // namespace

int main(int argc, char** argv) {
  ParsedArgs args;
  if (auto status = ParseCommandLine("vek-feeder", kUsage, argc, argv, kOptions, &args)) return *status;
  if (args.positionals.size() != 1) return Fail("give one INPUT, a file or - (see --help)");

  FeederOptions options;
  options.input = args.positionals[0];
  for (const std::string& text : args.All("node")) {
    NodeAddress node;
    if (!ParseNodeAddress(text, &node)) return Fail("bad --node " + text + " (HOST:DATAPORT:CMDPORT)");
    options.nodes.push_back(node);
  }
  options.planOnly = args.Has("plan");
  if (const std::string* convert = args.Last("convert")) options.convertTo = *convert;
  if (options.nodes.empty() && !options.planOnly && options.convertTo.empty()) {
    return Fail("no --node given (see --help)");
  }
  if (const std::string* size = args.Last("size");
      size && !ParseFrameSize(*size, &options.rawWidth, &options.rawHeight)) {
    return Fail("bad --size " + *size + " (WxH)");
  }
  if (const std::string* par = args.Last("par")) {
    std::string text;
    if (!strovan::ReadFileText(*par, &text)) {
      return Fail("cannot open " + *par + ": " + std::strerror(errno));
    }
    strovan::GopShape shape;
    strovan::ParseGopParams(text, &shape);
    options.N = shape.N;
    options.M = shape.M;
  }
  if (const std::string* n = args.Last("frames-per-group");
      n && !ParseInt(*n, 1, 1 << 20, &options.N)) {
    return Fail("bad --frames-per-group " + *n);
  }
  if (const std::string* m = args.Last("anchor-distance");
      m && !ParseInt(*m, 1, 1 << 20, &options.M)) {
    return Fail("bad --anchor-distance " + *m);
  }
  if (const std::string* g = args.Last("first-group");
      g && !ParseInt(*g, 0, INT32_MAX, &options.firstGroup)) {
    return Fail("bad --first-group " + *g);
  }
  if (const std::string* t = args.Last("connect-timeout")) {
    double seconds = 0;
    if (!ParseSeconds(*t, &seconds)) return Fail("bad --connect-timeout " + *t);
    options.connectTimeoutMs = static_cast<int>(std::min(std::max(seconds * 1000, 1.0), 3600e3));
  }
  return RunFeeder(options);
}
