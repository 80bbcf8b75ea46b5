// Ending the launcher on SIGTERM, together with its data service.
#pragma once

namespace strovan {

// Start-up step 1: prepares the launcher for SIGTERM before any thread or
// child exists.
void InstallTermination();

// Starts taking SIGTERM once the data service has been forked.
void StartTerminationHandler();

}  // namespace strovan
