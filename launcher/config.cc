#include "launcher/config.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/io.h"
#include "launcher/log.h"

namespace strovan {

Config config;

void GetConfigInfo() {
  const char* home = std::getenv("VEKHOMEDIR");
  if (home == nullptr) {
    LogError("VEKHOMEDIR is not assigned.");
    home = "..";
  }
  config.vekHomeDir = home;

  std::string path = config.vekHomeDir + "/" + confName;
  std::string text;
  if (!ReadFileText(path, &text)) {
    LogError("Error Couldn't open %s: %s", path.c_str(), std::strerror(errno));
    ExitProcess(1);
  }
  ParseNetConfig(text, &config);

  const Config& c = config;
  LogProgress("Vek Control Center(%s), Port(%d)", c.vekControlCenterName.c_str(),
              c.vekControlCenterPort);
  LogProgress("Vek Video Server(%s), Port(%d)", c.vekVideoServerName.c_str(),
              c.vekVideoServerPort);
  LogProgress("Vek Video Player(%s), Port(%d)", c.vekVideoPlayerName.c_str(),
              c.vekVideoPlayerPort);
  LogProgress("Command Port(%d), Data Port(%d), Query Port(%d)", c.strovanCmdPort,
              c.strovanDataPort, c.strovanQueryPort);
  LogProgress("vekDecName(%s), ctrlPort(%d) ackPort(%d)", c.vekDecName.c_str(),
              c.vekDecCtrlPort, c.vekDecCtrlAckPort);
  LogProgress("vekMuxName(%s), Port(%d), InitPort(%d)", c.vekMuxName.c_str(), c.vekMuxPort,
              c.vekMuxInitPort);
}

void GetMandN() {
  std::string text;
  // Only the first three lines matter here; the rest is the encoder's.
  if (!ReadFileText(gopParamName, &text, 3 * kMaxText)) {
    LogError("Error Coundn't open MnN.par file");
    ExitProcess(1);
  }
  ParseGopParams(text, &config);
  LogProgress("M (%d), N(%d)", config.M, config.N);
}

}  // namespace strovan
