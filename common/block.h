// Block messages and TCP endpoints shared by every service.
//
// Every exchange is one IPv4 TCP connection carrying fixed 1024-byte text
// blocks: the sender zero-fills the block and writes text at its start, so
// the text ends at the first zero byte (or fills all 1024 bytes). Files
// travel as a leading block followed by raw bytes until the sender closes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace strovan {

// The size of a block message, and of every text buffer in the system.
inline constexpr size_t kBlockSize = 1024;
// The longest text a block can carry: a terminating zero always fits.
inline constexpr size_t kMaxText = kBlockSize - 1;

// The text of a received block: up to the first zero byte, or all of
// `size` bytes when none is zero.
std::string BlockText(const char* block, size_t size);

// Reads the leading integer of `text` as the "%d" scan does: leading white
// space is skipped, then an optional sign and at least one digit; whatever
// follows the digits is ignored. Returns false, leaving *value alone, when
// the text does not begin with an integer or the integer does not fit an
// int.
bool ScanInt(std::string_view text, int* value);

// The port an integer configuration value stands for: its low 16 bits.
unsigned short PortOf(int configured);

// Opens an IPv4 listener on the wildcard address and PortOf(port), with
// SO_REUSEADDR set before binding and a backlog of 4096. Returns the
// close-on-exec descriptor, or -1 with errno set.
int OpenListener(int port);

// Accepts one connection as a close-on-exec descriptor, retrying EINTR.
// Returns -1 with errno set on failure.
int AcceptConnection(int listener);

// Resolves `host` with the system resolver, takes the first IPv4 address and
// connects to it on PortOf(port). A positive `timeout_ms` bounds the
// connect. Returns the close-on-exec descriptor, or -1 when the name does not
// resolve or the connection fails.
int ConnectPeer(const char* host, int port, int timeout_ms = -1);

// Bounds each receive on the socket `fd` (SO_RCVTIMEO): a receive that
// gets nothing for `timeout_ms` milliseconds fails with EAGAIN, which the
// receive operations below take as a receive error. Returns false with
// errno set when the option cannot be set.
bool SetReceiveTimeout(int fd, int timeout_ms);

// Bounds each send on the socket `fd` (SO_SNDTIMEO): a send that has waited
// `timeout_ms` milliseconds for room returns the bytes it moved, or fails
// with EAGAIN when it moved none; the next send waits anew. Returns false
// with errno set when the option cannot be set.
bool SetSendTimeout(int fd, int timeout_ms);

// Makes the close of the socket `fd` reset the connection (SO_LINGER with
// a zero time) and drop whatever is still unsent, instead of ending it in
// order: for a stream whose end is its close, a peer must not take a cut
// stream for a whole one. Returns false with errno set on failure.
bool ResetOnClose(int fd);

// Reads one request: one receive of at most kBlockSize bytes. *text gets
// the text of what arrived (empty when nothing did). Returns the receive's
// result: bytes received, 0 at end of stream, -1 on error.
ssize_t RecvRequest(int fd, std::string* text);

// Reads a leading block: receives until exactly kBlockSize bytes have
// arrived or the stream ends, never taking a byte beyond the block. A
// receive error ends the block like end of stream. *text gets the text of
// what arrived; returns the number of bytes received.
size_t RecvBlock(int fd, std::string* text);

// Sends `text` (cut to kMaxText bytes) as one zero-filled block of
// kBlockSize bytes. Returns false when the block could not be sent whole;
// a peer that has gone is an error, never SIGPIPE.
bool SendBlock(int fd, std::string_view text);

}  // namespace strovan
