// The command service: peers send group numbers to encode.
#pragma once

#include <atomic>

namespace strovan {

// The command listener and the connection being served; -1 when none. The
// termination handler closes them from another thread.
extern std::atomic<int> cmdListenSocket;
extern std::atomic<int> cmdSocket;

// Opens the command listener on the configured command port and prints the
// ready line. Ends the process with status 1 when the port cannot be opened.
void OpenCmdServer();

// Serves one command connection: waits for a free queue slot, accepts, reads
// one block, closes, logs the group number and appends it to the job queue.
// A failed accept, or a request that does not begin with an integer or does
// not arrive within kRequestTimeoutMs, queues nothing and is reported on
// standard error.
void RecvCmd();

}  // namespace strovan
