// How frames map to groups of pictures. Frames are numbered from 0 across
// the whole clip; with N frames per group and anchor distance M, group g
// ends with frame (g + 1) * N - M and begins with frame g * N - M + 1,
// except that group 0 begins with frame 0. Group 0 therefore holds
// N - M + 1 frames and every later group N.
#pragma once

#include <string>

namespace strovan::tools {

// True when N and M describe groups: N >= 1 and 1 <= M <= N.
bool ValidGopShape(int N, int M);

// The first and last frame of group g (g >= 0, shape valid).
long long FirstFrameOf(int g, int N, int M);
long long LastFrameOf(int g, int N, int M);

// The group that holds `frame` (frame >= 0, shape valid).
long long GroupOfFrame(long long frame, int N, int M);

// How many repeats of `lastFrame` complete its group, so that a clip ending
// with that frame ends on a group boundary: 0 when it already does.
long long RepeatsToCompleteGroup(long long lastFrame, int N, int M);

// The plane file names a node expects: "mid<frame>.Y", ".U" or ".V".
std::string PlaneFileName(long long frame, char plane);

}  // namespace strovan::tools
