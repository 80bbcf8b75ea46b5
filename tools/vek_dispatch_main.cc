// vek-dispatch: control center, multiplexer and decoder of a farm. See --help.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/tcp.h"
#include "tools/command_line.h"
#include "tools/dispatcher.h"

namespace {

using namespace strovan::tools;

constexpr const char* kUsage =
    R"(Usage: vek-dispatch --output FILE [--conf FILE | --mux-port PORT --ack-port PORT]
                    (--node HOST:DATAPORT:CMDPORT:QUERYPORT | --node-conf FILE)... [options] INPUT

Runs a farm of nodes: plays the control center, the multiplexer and the
decoder at once. Reads a clip, uploads each group's frame planes to the node
expected to finish the group first and sends it the group's number, takes
the nodes' acknowledgements and deliveries on the decoder's and the
multiplexer's ports, and writes the groups into one stream in group order,
each as soon as every group before it is written.

Which node: the one whose expected finish is earliest, from its own figures
(its query port: mean encoding time, mean deviation, waiting groups) and
the groups it holds. Until a node has finished a group its figures count
as the fleet's (all nodes start even). A node holds at most --queue-depth
groups of raw planes: the one it encodes and the next, uploaded meanwhile.

Recovery: a group is sent again, to another node, when its node refuses a
connection, resets or stalls an upload or a command (--send-timeout),
stops answering its query port (--query-timeout), delivers it empty (its
encoder failed), or does not deliver it in time: 3 mean encoding times
plus 4 mean deviations of that node's figures from when the group reached
the head of its queue, at least --deadline-floor (6 floors while no node has
finished a group). The first whole delivery wins; later copies are
discarded as duplicates. A failed node is left out and asked again after
--backoff seconds, twice as long after each further failure (at most 30 s);
a node that answers again, a restarted one too, is used again. Once the
input is read, an idle node also gets a group that its node is expected to
need much longer for (a straggler). A group whose encoder fails on three
nodes is given up. When no node answers for --give-up seconds, the groups
left are given up: one line names them ("no node left to encode groups
...: they could not be encoded") and the status is 1. A group given up
leaves a gap; the stream still decodes, as each group stands on its own.

Leftover planes: a node that failed during an upload, or lost its queue,
may keep planes of those groups in its working directory. Once every group
is written, each such node that answers is sent those groups again with
grey frames; it encodes them and removes their planes (the copies are
discarded). A node that does not answer is named with its frames, to be
cleared by hand (rm mid<frame>.Y .U .V in its working directory).

INPUT is a YUV4MPEG2 file (8-bit 4:2:0), or - for standard input, e.g.
  ffmpeg -re -i source -f yuv4mpegpipe -pix_fmt yuv420p - | vek-dispatch ... -
The input is read only as fast as the nodes take groups. A file's frames
are sent straight from it, and sent again from it; from a pipe the frames
of the groups in flight are held, at most --memory of them. Frame rates,
sizes and the completion of the last group as in vek-feeder.

Options:
  --output FILE       the stream to write ("-" for standard output, which
                      plays as it is written)
  --conf FILE         take the multiplexer port (record 6) and the
                      acknowledgement port (record 5) from a Zandry.conf;
                      without it and the ports, the first --node-conf's
  --mux-port PORT     the multiplexer port the nodes deliver to
  --ack-port PORT     the decoder's acknowledgement port
  --node HOST:DATAPORT:CMDPORT:QUERYPORT  a node (repeat for more)
  --node-conf FILE    a node, from its own Zandry.conf (record 4: host,
                      command, data and query port); repeat for more
  --par FILE          take N and M from a GOP parameter file (MnN.par)
  --frames-per-group N  N (default 15)
  --anchor-distance M   M (default 3)
  --size WxH          the input is headerless 4:2:0 frames of this size
  --first-group G     start with group G (default 0)
  --memory MIB        raw frames held at most from a pipe, in MiB (default
                      1024; at least one group is always held)
  --queue-depth D     groups of raw planes a node holds at most (default 2)
  --max-held G        groups delivered but not yet written, held behind a
                      missing one, at most (default 64)
  --deadline-floor S  the least time a node gets for a group (default 10)
  --send-timeout S    a send to a node that moves nothing for S seconds
                      fails (default 5)
  --query-timeout S   a query unanswered for S seconds fails (default 2)
  --backoff S         first wait before a failed node is asked again
                      (default 1)
  --give-up S         with no node answering for S seconds, give up the
                      groups left (default 60)
  --drain S           once every group is written, wait at most S seconds
                      for the copies nodes still hold and for the groups
                      that clear their leftovers (default 30)
  --help              show this text

Progress goes to standard error: one rewritten line on a terminal, with the
latency of the groups written (last, median, p99), else a line per event.
Exit status 0 when every group was written once, 1 otherwise.
)";

constexpr LongOption kOptions[] = {
    {"output", true},
    {"conf", true},
    {"mux-port", true},
    {"ack-port", true},
    {"node", true},
    {"node-conf", true},
    {"par", true},
    {"frames-per-group", true},
    {"anchor-distance", true},
    {"size", true},
    {"first-group", true},
    {"memory", true},
    {"queue-depth", true},
    {"max-held", true},
    {"deadline-floor", true},
    {"send-timeout", true},
    {"query-timeout", true},
    {"backoff", true},
    {"give-up", true},
    {"drain", true},
    {"help", false},
};

int Fail(const std::string& message) { return FailWith("vek-dispatch", message); }

// Reads a file into *text, or fails with a line naming it.
bool ReadConf(const std::string& path, std::string* text, std::string* error) {
  if (strovan::ReadFileText(path, text)) return true;
  *error = "cannot open " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ParsedArgs args;
  if (auto status = ParseCommandLine("vek-dispatch", kUsage, argc, argv, kOptions, &args)) {
    return *status;
  }
  if (args.positionals.size() != 1) return Fail("give one INPUT, a file or - (see --help)");
  DispatchOptions options;
  options.input = args.positionals[0];
  if (const std::string* output = args.Last("output")) options.output = *output;
  if (options.output.empty()) return Fail("--output FILE is needed (see --help)");

  std::string error;
  std::string firstNodeConf;
  for (const auto& [name, value] : args.options) {
    DispatchNode node;
    if (name == "node") {
      if (!ParseDispatchNode(value, &node)) {
        return Fail("bad --node " + value + " (HOST:DATAPORT:CMDPORT:QUERYPORT)");
      }
    } else if (name == "node-conf") {
      std::string text;
      if (!ReadConf(value, &text, &error)) return Fail(error);
      if (!DispatchNodeFromConf(text, &node, &error)) return Fail(value + ": " + error);
      if (firstNodeConf.empty()) firstNodeConf = text;
    } else {
      continue;
    }
    options.nodes.push_back(node);
  }
  if (options.nodes.empty()) return Fail("no --node or --node-conf given (see --help)");

  std::string conf = firstNodeConf;
  if (const std::string* path = args.Last("conf")) {
    if (!ReadConf(*path, &conf, &error)) return Fail(error);
  }
  if (!conf.empty()) {
    strovan::NetConfig config;
    strovan::ParseNetConfig(conf, &config);
    options.muxPort = strovan::PortOf(config.vekMuxPort);
    options.ackPort = strovan::PortOf(config.vekDecCtrlAckPort);
  }
  if (std::string error; !TakeDeliveryPorts(args, &options.muxPort, &options.ackPort, &error)) {
    return Fail(error);
  }

  if (const std::string* par = args.Last("par")) {
    std::string text;
    if (!ReadConf(*par, &text, &error)) return Fail(error);
    strovan::GopShape shape;
    strovan::ParseGopParams(text, &shape);
    options.N = shape.N;
    options.M = shape.M;
  }
  struct IntOption {
    const char* name;
    int min, max;
    int* value;
  } ints[] = {
      {"frames-per-group", 1, 1 << 20, &options.N},
      {"anchor-distance", 1, 1 << 20, &options.M},
      {"first-group", 0, INT32_MAX, &options.firstGroup},
      {"queue-depth", 1, 100, &options.queueDepth},
      {"max-held", 1, 1 << 20, &options.maxHeldGroups},
  };
  for (const IntOption& o : ints) {
    if (const std::string* v = args.Last(o.name); v && !ParseInt(*v, o.min, o.max, o.value)) {
      return Fail("bad --" + std::string(o.name) + " " + *v);
    }
  }
  if (const std::string* size = args.Last("size");
      size && !ParseFrameSize(*size, &options.rawWidth, &options.rawHeight)) {
    return Fail("bad --size " + *size + " (WxH)");
  }
  if (const std::string* memory = args.Last("memory")) {
    double mb = 0;
    if (!ParseSeconds(*memory, &mb) || mb > 1 << 30)
      return Fail("bad --memory " + *memory + " (MiB)");
    options.memoryBytes = static_cast<size_t>(std::llround(mb * (1 << 20)));
  }
  struct SecondsOption {
    const char* name;
    double* value;
  } seconds[] = {
      {"deadline-floor", &options.deadlineFloorSeconds},
      {"send-timeout", &options.sendTimeoutSeconds},
      {"query-timeout", &options.queryTimeoutSeconds},
      {"backoff", &options.backoffSeconds},
      {"give-up", &options.giveUpSeconds},
      {"drain", &options.drainSeconds},
  };
  for (const SecondsOption& o : seconds) {
    if (const std::string* v = args.Last(o.name);
        v && (!ParseSeconds(*v, o.value) || *o.value > 86400)) {
      return Fail("bad --" + std::string(o.name) + " " + *v + " (seconds, more than 0)");
    }
  }
  return RunDispatch(options);
}
