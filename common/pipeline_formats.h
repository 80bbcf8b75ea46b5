// The pipeline's formats, in one place for the launcher, the encoder, the
// tools and the tests: how frames are grouped, the names of the working
// files, and the layout of the two configuration files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace strovan {

// ---- Frames and groups ------------------------------------------------------
//
// Frames are numbered from 0 across the whole clip. With N frames per group
// and anchor distance M, group g ends with frame (g + 1) * N - M and begins
// with frame g * N - M + 1, except that group 0 begins with frame 0. Group 0
// therefore holds N - M + 1 frames and every later group N. Frame numbers
// are 64-bit, so that every int group number has its frames.

// True when N and M describe groups: N >= 1 and 1 <= M <= N.
bool ValidGopShape(int N, int M);

std::int64_t FirstFrame(std::int64_t g, int N, int M);
std::int64_t LastFrame(std::int64_t g, int N, int M);

// The group that holds `frame` (frame >= 0, shape valid).
std::int64_t GroupOfFrame(std::int64_t frame, int N, int M);

// How many groups a clip of `frames` frames (>= 1) fills, the last one
// completed by repeating the clip's last frame.
std::int64_t GroupsForFrames(std::int64_t frames, int N, int M);

// How many repeats of `lastFrame` complete its group, so that a clip ending
// with that frame ends on a group boundary: 0 when it already does.
std::int64_t RepeatsToCompleteGroup(std::int64_t lastFrame, int N, int M);

// ---- Working files -----------------------------------------------------------

// One plane of a frame: "mid<frame>.<plane>", plane 'Y', 'U' or 'V'.
std::string PlaneFileName(std::int64_t frame, char plane);

// Group g's encoded file: "m<g>.m2v" with at least three digits, zero-filled.
std::string EncodedGroupFileName(int g);

// Group g's side file: "pskfile<g>" with at least two digits, zero-filled.
std::string SideFileName(int g);

// ---- The network configuration file ------------------------------------------

inline constexpr const char* confName = "Zandry.conf";

// Where every component of the pipeline listens: six records, in this order.
struct NetConfig {
  std::string vekControlCenterName;
  int vekControlCenterPort = 0;
  std::string vekVideoServerName;
  int vekVideoServerPort = 0;
  std::string vekVideoPlayerName;
  int vekVideoPlayerPort = 0;
  std::string strovanHostName;  // the node's own host
  int strovanCmdPort = 0;
  int strovanDataPort = 0;
  int strovanQueryPort = 0;
  std::string vekDecName;
  int vekDecCtrlPort = 0;
  int vekDecCtrlAckPort = 0;
  std::string vekMuxName;
  int vekMuxPort = 0;
  int vekMuxInitPort = 0;
};

// Reads the six records of a network configuration text into *out. Tokens
// are separated by any white space, line breaks included; only their order
// counts. Each record is a host token (its first 1023 characters are kept,
// the rest of the token is dropped) followed by its ports, each a decimal
// integer. A port that is not an integer, or does not fit an int, ends
// that record where it stands: the value keeps its start value and the
// next record begins with the offending token. A text that ends early
// leaves the remaining values alone. Returns the number of records read
// whole, before the first that was not (6 when all were).
int ParseNetConfig(std::string_view text, NetConfig* out);

// ---- The GOP parameter file ------------------------------------------------------

inline constexpr const char* gopParamName = "MnN.par";

// The first `count` lines of a parameter file's text, each as a reader
// with a 1024-byte line buffer takes it: up to and including its newline,
// at most 1023 characters, so that a longer line counts as several. Fewer
// when the text ends first.
std::vector<std::string_view> ParameterLines(std::string_view text, size_t count);

struct GopShape {
  int N = 0;  // frames per group: the leading integer of line 2
  int M = 0;  // anchor-frame distance: the leading integer of line 3
};

// Reads N and M from a parameter file's text. Line 1 is a title; the rest
// of lines 2 and 3 after their number is ignored. A line without a leading
// integer, or a text that ends before it, leaves the value alone.
void ParseGopParams(std::string_view text, GopShape* out);

}  // namespace strovan
