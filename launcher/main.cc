// Strovan, the encoder launcher: runs the start-up sequence, then serves
// commands for ever.
#include <cstdio>

#include "launcher/command_service.h"
#include "launcher/config.h"
#include "launcher/data_service.h"
#include "launcher/query_service.h"
#include "launcher/runtime.h"
#include "launcher/termination.h"
#include "launcher/worker.h"

int main() {
  using namespace strovan;
  InstallTermination();
  GetConfigInfo();
  GetMandN();
  // The data service is forked before any listener opens or any thread
  // exists, so it inherits neither.
  OpenDataServer();
  StartTerminationHandler();
  OpenCmdServer();
  if (!StartDetachedThread(RunEncoder)) {
    std::fprintf(stderr, "%s: Error in creating thread\n", progName);
  }
  if (!StartDetachedThread(QueryServer)) {
    std::fprintf(stderr, "%s: Error in creating thread\n", progName);
  }
  for (;;) RecvCmd();
}
