// The launcher's configuration: the home directory, the network
// configuration file and the GOP parameter file.
#pragma once

#include <string>
#include <string_view>

namespace strovan {

// Names of the two configuration files.
inline constexpr const char* confName = "Zandry.conf";
inline constexpr const char* gopParamName = "MnN.par";

// Every value the launcher is configured with. Values that neither file
// supplies stay 0 or empty.
struct Config {
  std::string vekHomeDir;

  // The network configuration file: six records in this order.
  std::string vekControlCenterName;
  int vekControlCenterPort = 0;
  std::string vekVideoServerName;  // logged only
  int vekVideoServerPort = 0;
  std::string vekVideoPlayerName;  // logged only
  int vekVideoPlayerPort = 0;
  int strovanCmdPort = 0;  // the launcher's own host token is dropped
  int strovanDataPort = 0;
  int strovanQueryPort = 0;
  std::string vekDecName;
  int vekDecCtrlPort = 0;
  int vekDecCtrlAckPort = 0;
  std::string vekMuxName;
  int vekMuxPort = 0;
  int vekMuxInitPort = 0;

  // The GOP parameter file: frames per group and anchor-frame distance.
  int N = 0;
  int M = 0;
};

// The process-wide configuration: filled by GetConfigInfo() and GetMandN()
// before any thread starts or the data service forks, read-only afterwards.
extern Config config;

// Reads the six records of a network configuration text into *out. Tokens
// are separated by any white space, line breaks included. Each record is
// read like the scan "%s%d..." : a host token (its first 1023 characters
// are kept, the rest of the token is dropped), then the ports. A port that is
// not an integer ends that record where it stands, and the next record
// starts at the offending token; a text that ends early leaves the remaining
// values alone.
void ParseNetConfig(std::string_view text, Config* out);

// Reads N from line 2 and M from line 3 of a GOP parameter text into *out
// (the leading integer of each line; the rest of the line is ignored). Lines
// are taken as a 1024-byte line buffer takes them: a line longer than 1023
// characters counts as several. A line without a leading integer, or a text
// that ends before it, leaves the value alone.
void ParseGopParams(std::string_view text, Config* out);

// Reads VEKHOMEDIR ("..", with a message, when unset) and the network
// configuration file into `config` and logs the values on standard output.
// Ends the process with status 1 when the file cannot be opened.
void GetConfigInfo();

// Reads N and M from the GOP parameter file in the working directory and
// logs them. Ends the process with status 1 when the file cannot be opened.
void GetMandN();

}  // namespace strovan
