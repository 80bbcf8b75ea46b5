// The launcher's configuration: the home directory, the network
// configuration file and the GOP parameter file.
#pragma once

#include <string>

#include "common/pipeline_formats.h"

namespace strovan {

// Every value the launcher is configured with: the records of the network
// configuration (only its own ports and the decoder's and multiplexer's are
// used; the rest is logged) and N and M of the GOP parameter file. Values
// that neither file supplies stay 0 or empty.
struct Config : NetConfig, GopShape {
  std::string vekHomeDir;
};

// The process-wide configuration: filled by GetConfigInfo() and GetMandN()
// before any thread starts or the data service forks, read-only afterwards.
extern Config config;

// What looks wrong in a network configuration of which `wholeRecords`
// records were read whole: the first incomplete record, a port the node
// uses that is 0, and two of the node's own ports that are the same; empty
// when nothing does. The text names each problem, separated by "; ".
std::string NetConfigProblems(const NetConfig& net, int wholeRecords);

// Reads VEKHOMEDIR ("..", with a message, when unset) and the network
// configuration file into `config` and logs the values on standard output.
// When the values look wrong (see NetConfigProblems), says so in one warning
// line on standard error and goes on. Ends the process with status 1 when
// the file cannot be opened.
void GetConfigInfo();

// Reads N and M from the GOP parameter file in the working directory and
// logs them. Ends the process with status 1 when the file cannot be opened.
void GetMandN();

}  // namespace strovan
