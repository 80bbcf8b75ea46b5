// How long each exchange may wait for its peer.
//
// Every service serves one connection at a time, so a peer that connects
// and then stalls would hold up every other peer for as long as it stays.
// Each wait on a peer is therefore bounded. Pelmo is the exception: it has
// one long-lived client by design and waits for its requests without limit.
#pragma once

namespace strovan {

// A command or query request: the time from the accept until its one
// receive returns. A client sends its block right after connecting, so a
// healthy one needs milliseconds; 5 s still covers several retransmissions
// of a lost segment, while a silent client holds the others up for 5 s at
// most. A receive that times out is a receive error.
inline constexpr int kRequestTimeoutMs = 5000;

// Sending a query reply. One block always fits into the empty send buffer
// of a fresh connection, so this only guards against the unexpected.
inline constexpr int kReplySendTimeoutMs = 5000;

// An upload's name block, from the accept until all 1024 bytes are there.
// The same reasoning as for requests: a sender writes the block at once. A
// name that is not whole by then is dropped, since a cut name would create
// the wrong file.
inline constexpr int kNameBlockTimeoutMs = 5000;

// An upload's content: the longest pause between two receives. A sender
// may produce a file while it sends it (frames read from a disk or a
// camera) and fall silent for a moment, so it gets twice the request
// deadline; after it the upload ends like a receive error and the file
// keeps what arrived.
inline constexpr int kUploadIdleTimeoutMs = 10000;

// Connecting to the decoder or the multiplexer. A connect on the
// pipeline's network completes in milliseconds; 5 s lets the first SYN be
// sent again twice (after 1 s and 3 s). A peer that has not accepted by
// then counts as unreachable.
inline constexpr int kPeerConnectTimeoutMs = 5000;

// Sending to the decoder or the multiplexer: how long one send may wait
// without moving a byte (SO_SNDTIMEO), after which the send counts as
// failed. A send that moved some bytes returns them and the next one waits
// anew, and the last acknowledgements of a peer that stops reading still
// free a little room, so such a peer is given up two or three periods (10
// to 15 s) after it stopped. A multiplexer that reads at all drains
// megabytes of socket buffer in milliseconds, and one group is only a
// fraction of a second of video: a peer that takes nothing for that long
// has stopped, and meanwhile every queued group waits behind it.
inline constexpr int kPeerSendTimeoutMs = 5000;

// The warm encoder (encoder/warm.cc) ends after this long without a
// group. A node's groups follow each other at the clip's pace, a fraction
// of a second apart while a clip streams; a pause of 5 s means the clip
// has ended or the feeder stalled, and starting afresh costs one cold
// group (about 30 ms at 720p). Short enough that an idle node holds no
// encoder memory for long.
inline constexpr int kWarmEncoderIdleMs = 5000;

// A client of the warm encoder that is told to stop (SIGTERM, SIGINT,
// SIGHUP) asks the encoder to abandon its group and waits this long for
// it to have removed the temporary before dying, so that, as before, the
// temporary is gone when the launcher sees the encoder end. The encoder
// looks for the request between two pictures, milliseconds apart; 2 s
// covers a machine under heavy load, and a stuck encoder cannot hold the
// stop up for longer.
inline constexpr int kWarmCancelWaitMs = 2000;

}  // namespace strovan
