// The query service: reports the encoding-time figures and the queue length.
#pragma once

#include <string>

namespace strovan {

// The text of a query reply: "%f %f %d" of the mean encoding time, the mean
// deviation and the number of groups in the job queue.
std::string QueryReply(float mean, float deviation, int waitingJobs);

// The query thread's body; never returns. Opens the query listener and then
// answers one query per connection, logging each answer. A request that
// does not arrive within kRequestTimeoutMs is answered all the same; the
// reply's send gives up after kReplySendTimeoutMs. Ends the process with
// status 1 when the listener cannot be opened.
void QueryServer();

}  // namespace strovan
