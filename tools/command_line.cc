#include "tools/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace strovan::tools {

bool ParsedArgs::Has(std::string_view name) const { return Last(name) != nullptr; }

const std::string* ParsedArgs::Last(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [option, value] : options) {
    if (option == name) found = &value;
  }
  return found;
}

std::vector<std::string> ParsedArgs::All(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [option, value] : options) {
    if (option == name) values.push_back(value);
  }
  return values;
}

bool ParseArgs(int argc, const char* const* argv, std::span<const LongOption> known,
               ParsedArgs* out, std::string* error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      out->positionals.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      *error = "unknown option " + std::string(arg) + " (options have long names, see --help)";
      return false;
    }
    std::string_view name = arg.substr(2);
    std::string_view value;
    size_t equals = name.find('=');
    bool inlineValue = equals != std::string_view::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const LongOption* option = nullptr;
    for (const LongOption& s : known) {
      if (s.name == name) option = &s;
    }
    if (option == nullptr) {
      *error = "unknown option --" + std::string(name);
      return false;
    }
    if (!option->takesValue) {
      if (inlineValue) {
        *error = "option --" + std::string(name) + " takes no value";
        return false;
      }
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option --" + std::string(name) + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    out->options.emplace_back(std::string(name), std::string(value));
  }
  return true;
}

bool ParseInt(std::string_view text, long long min, long long max, long long* value) {
  // from_chars accepts a minus sign but no plus sign and no white space,
  // which is the form wanted here.
  long long parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

bool ParseInt(std::string_view text, int min, int max, int* value) {
  long long parsed = 0;
  if (!ParseInt(text, static_cast<long long>(min), static_cast<long long>(max), &parsed)) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

bool ParseSeconds(std::string_view text, double* seconds) {
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed,
                                   std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed) ||
      parsed <= 0) {
    return false;
  }
  *seconds = parsed;
  return true;
}

namespace {

// Reads a TCP port, 1..65535.
bool ParsePort(std::string_view text, int* port) { return ParseInt(text, 1, 65535, port); }

}  // namespace

bool ParseHostPort(std::string_view text, HostPort* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  int port = 0;
  if (!ParsePort(text.substr(colon + 1), &port)) return false;
  out->host = std::string(text.substr(0, colon));
  out->port = port;
  return true;
}

bool ParseNodeAddress(std::string_view text, NodeAddress* out) {
  size_t second = text.rfind(':');
  if (second == std::string_view::npos || second == 0) return false;
  size_t first = text.rfind(':', second - 1);
  if (first == std::string_view::npos || first == 0) return false;
  int dataPort = 0, cmdPort = 0;
  if (!ParsePort(text.substr(first + 1, second - first - 1), &dataPort) ||
      !ParsePort(text.substr(second + 1), &cmdPort)) {
    return false;
  }
  out->host = std::string(text.substr(0, first));
  out->dataPort = dataPort;
  out->cmdPort = cmdPort;
  return true;
}

bool ParseFrameSize(std::string_view text, int* width, int* height) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  int w = 0, h = 0;
  if (!ParseInt(text.substr(0, x), 1, 65535, &w) || !ParseInt(text.substr(x + 1), 1, 65535, &h)) {
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

bool TakeDeliveryPorts(const ParsedArgs& args, int* muxPort, int* ackPort, std::string* error) {
  if (const std::string* port = args.Last("mux-port"); port && !ParseInt(*port, 1, 65535, muxPort)) {
    *error = "bad --mux-port " + *port;
    return false;
  }
  if (const std::string* port = args.Last("ack-port"); port && !ParseInt(*port, 1, 65535, ackPort)) {
    *error = "bad --ack-port " + *port;
    return false;
  }
  if (*muxPort == 0 || *ackPort == 0) {
    *error = "both the multiplexer and the acknowledgement port are needed (see --help)";
    return false;
  }
  return true;
}

int FailWith(std::string_view program, const std::string& message) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               message.c_str());
  return 1;
}

std::optional<int> ParseCommandLine(std::string_view program, std::string_view usage, int argc,
                                    const char* const* argv, std::span<const LongOption> known,
                                    ParsedArgs* out) {
  std::string error;
  if (!ParseArgs(argc, argv, known, out, &error)) return FailWith(program, error + " (see --help)");
  if (out->Has("help")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace strovan::tools
