// The encoder worker: encodes the queued groups one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace strovan {

// The last frame of group g with n frames per group and anchor distance m:
// (g + 1) * n - m, in 64-bit arithmetic so that no group number overflows.
std::int64_t LastFrame(int g, int n, int m);

// The first frame of group g: g * n - m + 1, except 0 for group 0.
std::int64_t FirstFrame(int g, int n, int m);

// The name of one plane file of a frame: "mid<frame>.<plane>", the frame in
// decimal, plane one of 'Y', 'U' and 'V'.
std::string PlaneName(std::int64_t frame, char plane);

// The name of group g's side file: "pskfile%02d".
std::string SideFileName(int g);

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
