#include "launcher/command_service.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/block.h"
#include "common/decimal.h"
#include "common/tcp.h"
#include "common/timeouts.h"
#include "launcher/config.h"
#include "launcher/job_queue.h"
#include "launcher/log.h"

namespace strovan {

std::atomic<int> cmdListenSocket{-1};
std::atomic<int> cmdSocket{-1};

void OpenCmdServer() {
  int fd = OpenListener(config.strovanCmdPort);
  if (fd < 0) {
    LogError("Error in open command port %d: %s", PortOf(config.strovanCmdPort),
             std::strerror(errno));
    ExitProcess(1);
  }
  cmdListenSocket = fd;
  LogProgress("ready");
}

void RecvCmd() {
  // A full queue takes no command: later ones wait in the listen backlog
  // until the worker frees a slot, so none is lost or overwritten.
  jobQueue.WaitForFreeSlot();

  int fd = AcceptConnection(cmdListenSocket);
  if (fd < 0) {
    // The termination handler closes the listener just before the process
    // ends: that is no failure to report.
    if (cmdListenSocket.load() >= 0) {
      LogError("Error in accept command: %s", std::strerror(errno));
    }
    // Persistent failures such as EMFILE would otherwise spin.
    ::usleep(100 * 1000);
    return;
  }
  cmdSocket = fd;
  // Commands are served one at a time: a client that stays silent may hold
  // up the others only until the request deadline. A receive that times
  // out is a receive error, which leaves no group number. Setting the
  // option cannot fail on an accepted socket.
  SetReceiveTimeout(fd, kRequestTimeoutMs);
  std::string text;
  RecvRequest(fd, &text);
  // The termination handler may close it first: whoever takes it closes it.
  if (int taken = cmdSocket.exchange(-1); taken >= 0) ::close(taken);

  int gopNo;
  if (!ScanInt(text, &gopNo)) {
    LogError("Ignoring command without a group number");
    return;
  }
  std::time_t now = std::time(nullptr);
  LogProgress("Receiving gopNo(%d) %d %s", gopNo, static_cast<int>(now),
              CalendarText(now).c_str());
  std::fflush(stdout);
  jobQueue.Append(gopNo);
}

}  // namespace strovan
