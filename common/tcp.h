// TCP endpoints: IPv4 listeners and connections, and the socket options
// that bound how long an exchange may wait for its peer.
#pragma once

#include <cstdint>

namespace strovan {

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

// The two halves of ConnectPeer, for a peer that is connected to often:
// resolve it once, then connect to its address (IPv4, network byte order)
// each time. ResolvePeer returns false when the name does not resolve.
bool ResolvePeer(const char* host, uint32_t* address);
int ConnectAddress(uint32_t address, int port, int timeout_ms = -1);

// Bounds each receive on the socket `fd` (SO_RCVTIMEO): a receive that
// gets nothing for `timeout_ms` milliseconds fails with EAGAIN, which the
// block receives take as a receive error. Returns false with errno set when
// the option cannot be set.
bool SetReceiveTimeout(int fd, int timeout_ms);

// Bounds each send on the socket `fd` (SO_SNDTIMEO): a send that has waited
// `timeout_ms` milliseconds for room returns the bytes it moved, or fails
// with EAGAIN when it moved none; the next send waits anew. Returns false
// with errno set when the option cannot be set.
bool SetSendTimeout(int fd, int timeout_ms);

// The errno of a send that just failed on a socket whose sends are bounded
// by SetSendTimeout: the timeout shows as EAGAIN and is given as ETIMEDOUT,
// what it is.
int SendErrno();

// Makes the close of the socket `fd` reset the connection (SO_LINGER with
// a zero time) and drop whatever is still unsent, instead of ending it in
// order: for a stream whose end is its close, a peer must not take a cut
// stream for a whole one. Returns false with errno set on failure.
bool ResetOnClose(int fd);

}  // namespace strovan
