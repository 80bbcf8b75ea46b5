// Whole transfers over descriptors, retrying short transfers and EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace strovan {

// Reads until `size` bytes have arrived, the stream ends or a read fails.
// Returns the number of bytes read; *error gets 0, or the errno of the read
// that failed (the bytes before it are still counted and kept).
size_t ReadExactly(int fd, void* buf, size_t size, int* error);

// Writes all `size` bytes to a file or pipe. Returns false on error (errno
// set).
bool WriteAll(int fd, const void* buf, size_t size);

// Sends all `size` bytes on a socket with MSG_NOSIGNAL, so that a peer that
// has gone yields EPIPE instead of SIGPIPE. Returns false on error.
bool SendAll(int fd, const void* buf, size_t size);

// Sends `size` bytes of the file `file`, from `offset` on, on the socket
// `sock` straight from the page cache (sendfile), without moving the
// file's own offset, so that threads may share the descriptor. Returns
// false on error (errno set; EIO when the file ends before the range does).
// A process using it ignores SIGPIPE.
bool SendFileRange(int sock, int file, off_t offset, size_t size);

// One receive of at most `size` bytes, retrying EINTR. Returns what recv()
// returns: bytes received, 0 at end of stream, -1 on error.
ssize_t RecvSome(int fd, void* buf, size_t size);

// Reads the file at `path`, at most its first `limit` bytes, into *out.
// Returns false with errno set when it cannot be opened or read.
bool ReadFileText(const std::string& path, std::string* out, size_t limit = SIZE_MAX);

}  // namespace strovan
