// The query service: reports the encoding-time figures and the queue length.
#pragma once

namespace strovan {

// The query thread's body; never returns.
void QueryServer();

}  // namespace strovan
