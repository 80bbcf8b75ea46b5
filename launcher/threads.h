// The launcher's threads: started once and never joined.
#pragma once

namespace strovan {

// Starts `body` on a new detached thread. Returns false when the thread
// cannot be created.
bool StartDetachedThread(void (*body)());

}  // namespace strovan
