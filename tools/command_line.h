// Command-line parsing shared by the pipeline tools: long options only
// ("--name value", "--name=value", "--flag"), plus the value formats the
// tools take (counts, seconds, host:port, node addresses, frame sizes).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strovan::tools {

struct LongOption {
  std::string_view name;  // without the leading "--"
  bool takesValue = false;
};

struct ParsedArgs {
  // Every option given, in command-line order; a flag has an empty value.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positionals;

  bool Has(std::string_view name) const;
  // The value of the last occurrence of `name`, or nullptr when absent.
  const std::string* Last(std::string_view name) const;
  // The values of every occurrence of `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
};

// Parses argv[1] onwards against `known`. "--" ends the options; "-" alone
// is a positional (standard input). Returns false with *error set for an
// unknown option, a missing value, or a value given to a flag.
bool ParseArgs(int argc, const char* const* argv, std::span<const LongOption> known,
               ParsedArgs* out, std::string* error);

// Reports `message` as one line "<program>: <message>" on standard error.
// Returns the exit status 1.
int FailWith(std::string_view program, const std::string& message);

// Parses the command line as ParseArgs does and answers --help by printing
// `usage` on standard output. Returns nullopt when the tool goes on with
// *out, or the status for main to return: 0 after --help, 1 after
// reporting a bad command line with FailWith.
std::optional<int> ParseCommandLine(std::string_view program, std::string_view usage, int argc,
                                    const char* const* argv, std::span<const LongOption> known,
                                    ParsedArgs* out);

// Reads the whole of `text` as a decimal integer (optional minus sign, then
// digits) within [min, max]. Returns false, leaving *value alone, otherwise.
bool ParseInt(std::string_view text, long long min, long long max, long long* value);
bool ParseInt(std::string_view text, int min, int max, int* value);

// Reads a positive number of seconds such as "5" or "0.5". Returns false
// for anything else.
bool ParseSeconds(std::string_view text, double* seconds);

struct HostPort {
  std::string host;
  int port = 0;
};

// Reads "host:port" with a port in 1..65535. Returns false otherwise.
bool ParseHostPort(std::string_view text, HostPort* out);

// A node as the feeder reaches it: its host, data port and command port.
struct NodeAddress {
  std::string host;
  int dataPort = 0;
  int cmdPort = 0;
};

// Reads "host:dataport:cmdport" with ports in 1..65535. Returns false
// otherwise.
bool ParseNodeAddress(std::string_view text, NodeAddress* out);

// Reads "WxH" with positive dimensions up to 65535. Returns false otherwise.
bool ParseFrameSize(std::string_view text, int* width, int* height);

// Takes the multiplexer's and the decoder's acknowledgement port from
// --mux-port and --ack-port, over what *muxPort and *ackPort hold (from a
// Zandry.conf, or 0). Returns false with *error set for a bad value or
// when either port is still 0.
bool TakeDeliveryPorts(const ParsedArgs& args, int* muxPort, int* ackPort, std::string* error);

}  // namespace strovan::tools
