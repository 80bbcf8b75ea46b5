// The warm encoder: one long-lived mpeg2encode process per working
// directory that encodes the groups the launcher's short-lived mpeg2encode
// processes hand it, so that a group no longer pays for a fresh process
// (new memory, encoder set-up, program loading). See README.md.
#ifndef STROVAN_ENCODER_WARM_H_
#define STROVAN_ENCODER_WARM_H_

namespace mpeg2encode {

// Runs "mpeg2encode ARGS" (argv[0] is the program) through the warm encoder
// of the working directory and this program file (WarmEncoderName() in
// warm_client.h), starting one if none answers. Writes the run's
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
