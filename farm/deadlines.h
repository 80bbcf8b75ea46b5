// How long the farm's programs wait for each node and each peer, and how
// much they take from one, with the reason for each limit. The limits that
// a run may need to change are options of vek-dispatch, with these as
// defaults; the rest are fixed here.
#pragma once

#include <cstddef>

namespace strovan::farm {

// Connecting to a node's data, command or query port. A connect on the
// pipeline's network completes in milliseconds; 3 s lets the first SYN be
// sent again once. A node whose port refuses fails at once.
inline constexpr int kNodeConnectTimeoutMs = 3000;

// Sending an upload or a command: how long one send may wait without
// moving a byte (SO_SNDTIMEO). A node's data service writes what it
// receives to its disk, megabytes in milliseconds; one that takes nothing
// for this long has stopped (SIGSTOP, a hung disk, a cut link), and the
// group goes elsewhere. Default of --send-timeout.
inline constexpr double kUploadSendTimeoutSeconds = 5;

// A query: from the connect until the whole reply block is in. The query
// service answers at once, even while the encoder runs; a node that has
// not answered within 2 s has stopped, and its groups go elsewhere.
// Default of --query-timeout.
inline constexpr double kNodeQueryTimeoutSeconds = 2;

// Checking a node's data port before its first group: how long, after the
// job's file is sent and before its end is, the peer is watched for
// closing or answering, which a data service never does before the end and
// a command or query service does at once. "At once" is measured: the
// node's query port has just answered, and its command service wakes as
// fast, so the watch lasts kRoleCheckRoundTrips of that answer's round
// trip, at least kMinRoleCheckMs (room for a busy host) and at most
// kRoleCheckMs. A command service that reads one block and closes resets
// the connection on the rest of the file anyway; the watch is for peers
// that drain it.
inline constexpr int kRoleCheckMs = 300;
inline constexpr int kMinRoleCheckMs = 20;
inline constexpr int kRoleCheckRoundTrips = 10;

// How often each node is asked for its figures while it is in use: often
// enough that a stopped or restarted node is noticed within a second or
// two, rarely enough that the node's log (a line per answer) stays small.
inline constexpr double kQueryIntervalSeconds = 1;

// A node that failed is asked again after this long, then after twice as
// long each time it fails again, up to kMaxBackoffSeconds; a delivered
// group resets it. Default of --backoff.
inline constexpr double kFirstBackoffSeconds = 1;
inline constexpr double kMaxBackoffSeconds = 30;

// The floor of the time a node is given to deliver the group at the head
// of its queue (see GroupDeadlineSeconds): an encoding time measured in
// tenths of a second must not make a pause of the machine a failure.
// Default of --deadline-floor.
inline constexpr double kDeadlineFloorSeconds = 10;

// A command sent this recently may not be queued at the node yet: the
// node's waiting count is compared with the groups sent before it.
inline constexpr double kCommandSettleSeconds = 1;

// With no node answering for this long, the groups still to encode are
// given up and the run ends. Default of --give-up.
inline constexpr double kGiveUpSeconds = 60;

// Once every group is written or given up: how long the dispatcher still
// waits for the copies that nodes hold (a stopped node that is continued
// delivers them; the dispatcher discards them) and for the groups that
// clear a node's leftover planes. Nodes whose ports refuse are not waited
// for. Default of --drain.
inline constexpr double kDrainSeconds = 30;

// The number of different nodes whose encoder must fail on a group before
// the group is given up (all of them in a smaller farm), and the attempts
// it gets in all: one failure may be the node's, three on different nodes
// are the group's.
inline constexpr int kGiveUpAfterNodes = 3;
inline constexpr int kGiveUpAfterFailures = 3;

// A connection on the multiplexer or acknowledgement port that moves no
// byte for this long is dropped, so that peers that connect and stall can
// never hold every connection slot. A node sends its block and its group
// at once, at the speed of its disk; a delivery that pauses this long has
// stopped. The node's own send deadline is 5 s (common/timeouts.h).
inline constexpr int kDeliveryIdleMs = 15000;

// Connections served at once on those two ports; more wait in the
// listeners' backlogs.
inline constexpr size_t kMaxDeliveryConnections = 256;

// A delivery larger than this is refused: an encoded group of the largest
// Main-profile picture at its highest bit rate is a few megabytes.
inline constexpr size_t kMaxDeliveryBytes = size_t{256} << 20;

// ---- The status server (status_server.h) ----
//
// It answers browsers and metric scrapers on one thread; these keep any
// one client, or many, from holding it.

// From the accept until the request's header is whole. A browser or a
// scraper sends its request right after connecting, in one segment; 5 s
// still covers a few retransmissions of a lost one, while a client that
// connects and says nothing holds a slot for 5 s at most. Such a client is
// closed without an answer.
inline constexpr int kStatusRequestTimeoutMs = 5000;

// Sending the answer: the longest pause with no byte taken by the client.
// The largest answer (the JSON of a long job with its samples) is a few
// hundred kilobytes, which a reading client takes in milliseconds; one
// that takes nothing for 10 s has stopped reading (a suspended laptop, a
// stopped process), and its connection is closed.
inline constexpr int kStatusSendIdleTimeoutMs = 10000;

// After the answer: how long the client's further bytes are read and
// dropped, until it closes. Closing with unread bytes would reset the
// connection, and the reset can destroy the answer before the client has
// read it (the 431 to an oversized request, whose rest is still coming). A
// client that has its answer closes at once; one that keeps sending is
// cut off after this.
inline constexpr int kStatusLingerMs = 2000;

// Connections served at once. A page polls with one connection at a time
// and a scraper likewise; 32 leave room for a few pages and scrapers while
// bounding the descriptors and buffers held. A new connection beyond them
// takes the place of the one that has waited longest, so silent clients
// cannot lock out a live one.
inline constexpr int kStatusMaxConnections = 32;

// A request's header at most. Browsers send well under 2 KiB to a server
// that sets no cookies; 8 KiB is what common servers accept. A longer one
// is answered 431 and closed.
inline constexpr size_t kStatusMaxRequestBytes = 8192;

// The accept queue: connections the kernel holds until the server takes
// them, between two turns of its loop.
inline constexpr int kStatusListenBacklog = 64;

}  // namespace strovan::farm
