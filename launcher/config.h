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

// Reads VEKHOMEDIR ("..", with a message, when unset) and the network
// configuration file into `config` and logs the values on standard output.
// Ends the process with status 1 when the file cannot be opened.
void GetConfigInfo();

// Reads N and M from the GOP parameter file in the working directory and
// logs them. Ends the process with status 1 when the file cannot be opened.
void GetMandN();

}  // namespace strovan
