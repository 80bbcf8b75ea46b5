// The encoder worker: encodes the queued groups one at a time.
#pragma once

namespace strovan {

// The worker thread's body; never returns. For each group at the head of
// the job queue, in order: waits until the V plane of its last frame can be
// opened, runs CallEncoder, and takes the group off the queue.
void RunEncoder();

// Runs the encoder on group g and finishes the group: logs the invocation,
// starts the encoder and waits for it, then acknowledges and delivers the
// group, counts its encoding time and removes its plane files and side
// file. An encoder that cannot be started is logged as "Runned -1" and the
// group is finished all the same. When no process can be created at all,
// reports it and only delivers the group. Ends the process when the decoder
// or the multiplexer cannot be reached.
void CallEncoder(int g);

}  // namespace strovan
