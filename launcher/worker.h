// The encoder worker: encodes the queued groups one at a time.
#pragma once

namespace strovan {

// The worker thread's body; never returns.
void RunEncoder();

}  // namespace strovan
