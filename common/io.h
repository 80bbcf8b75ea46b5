// Whole transfers over descriptors, retrying short transfers and EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace strovan {

// Reads until `size` bytes have arrived, end of stream or an error.
// Returns the number of bytes read (less than `size` only at end of stream)
// or -1 on error, with errno set; bytes read before an error are lost to
// the caller, so use it where an error ends the exchange anyway.
ssize_t ReadFully(int fd, void* buf, size_t size);

// Writes all `size` bytes to a file or pipe. Returns false on error (errno
// set).
bool WriteAll(int fd, const void* buf, size_t size);

// Sends all `size` bytes on a socket with MSG_NOSIGNAL, so that a peer that
// has gone yields EPIPE instead of SIGPIPE. Returns false on error.
bool SendAll(int fd, const void* buf, size_t size);

// One receive of at most `size` bytes, retrying EINTR. Returns what recv()
// returns: bytes received, 0 at end of stream, -1 on error.
ssize_t RecvSome(int fd, void* buf, size_t size);

}  // namespace strovan
