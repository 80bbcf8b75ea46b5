// Strovan, the encoder launcher: runs the start-up sequence, then serves
// commands for ever.
#include "launcher/command_service.h"
#include "launcher/config.h"
#include "launcher/data_service.h"
#include "launcher/log.h"
#include "launcher/query_service.h"
#include "launcher/termination.h"
#include "launcher/threads.h"
#include "launcher/worker.h"

int main() {
  using namespace strovan;
  LogLineByLine();
  InstallTermination();
  GetConfigInfo();
  GetMandN();
  // The data service is forked before any listener opens or any thread
  // exists, so it inherits neither.
  OpenDataServer();
  StartTerminationHandler();
  OpenCmdServer();
  if (!StartDetachedThread(RunEncoder)) LogError("Error in creating thread");
  if (!StartDetachedThread(QueryServer)) LogError("Error in creating thread");
  for (;;) RecvCmd();
}
