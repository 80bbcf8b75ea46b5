// The data service: a process of its own that stores uploaded files.
#pragma once

namespace strovan {

// Forks the data service process and records its id in the pid file.
// Returns in the launcher process only.
void OpenDataServer();

}  // namespace strovan
