// Block messages: every exchange is one TCP connection carrying fixed
// 1024-byte text blocks. The sender zero-fills the block and writes text at
// its start, so the text ends at the first zero byte (or fills all 1024
// bytes). Files travel as a leading block followed by raw bytes until the
// sender closes.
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
