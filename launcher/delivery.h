// Result delivery: the decoder is told that a group is done, the
// multiplexer receives the encoded group.
#pragma once

namespace strovan {

// Sends the acknowledgement block holding g to the decoder on a fresh
// connection and closes it. When the decoder cannot be reached (refused, or
// not accepted within kPeerConnectTimeoutMs), reports it and ends the
// process with status 1; a send that fails after connecting (also one that
// makes no progress for kPeerSendTimeoutMs) is reported, the connection is
// reset, and the launcher goes on.
void SendAck(int g);

// Sends the delivery stream for group g to the multiplexer on a fresh
// connection: the block holding g, then the bytes of the encoded group file,
// then the close. The stream is the block alone when the file cannot be
// opened (reported); a failed send (also one that makes no progress for
// kPeerSendTimeoutMs) is reported and ends the stream with a reset instead
// of the close. In every case the encoded group file is removed afterwards.
// When the multiplexer cannot be reached (refused, or not accepted within
// kPeerConnectTimeoutMs), reports it and ends the process with status 1,
// leaving the file in place.
void SendM2V(int g);

}  // namespace strovan
