// The warm encoder: one long-lived mpeg2encode process per working
// directory that encodes the groups the launcher's short-lived mpeg2encode
// processes hand it, so that a group no longer pays for a fresh process
// (new memory, encoder set-up, program loading). See README.md.
#ifndef STROVAN_ENCODER_WARM_H_
#define STROVAN_ENCODER_WARM_H_

#include <string>

namespace mpeg2encode {

// False when the environment says MPEG2ENCODE_WARM=0: every run then
// encodes its group in its own process.
bool WarmEncoderEnabled();

// The abstract socket name (without the leading NUL) of the warm encoder
// for the working directory, this user and this program file:
// "mpeg2encode-<uid>-<dir dev>-<dir inode>-<dir birth s>.<ns>-<program dev>-
// <program inode>", numbers in decimal, the birth time 0.0 where the file
// system keeps none. Empty when the directory or the program cannot be
// examined.
std::string WarmEncoderName();

// Runs "mpeg2encode ARGS" (argv[0] is the program) through the warm encoder
// of the working directory, starting one if none answers. Writes the run's
// one line to standard output or error, as an in-process run would, and
// returns the exit status for main(). Returns -1, having written nothing,
// when no warm encoder took the group: no socket, one of another user, or
// one that ended before answering; the caller then encodes in-process.
// Ends the process by a termination signal as an in-process run would,
// after the warm encoder has abandoned the group and removed its
// temporary.
int RunThroughWarmEncoder(int argc, char** argv);

}  // namespace mpeg2encode

#endif  // STROVAN_ENCODER_WARM_H_
