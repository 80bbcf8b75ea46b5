#include "tools/frame_numbering.h"

namespace strovan::tools {

bool ValidGopShape(int N, int M) { return N >= 1 && M >= 1 && M <= N; }

long long FirstFrameOf(int g, int N, int M) {
  return g == 0 ? 0 : static_cast<long long>(g) * N - M + 1;
}

long long LastFrameOf(int g, int N, int M) { return (g + 1LL) * N - M; }

long long GroupOfFrame(long long frame, int N, int M) {
  // Frames gN-M+1 .. gN+N-M shifted by M-1 are gN .. gN+N-1; the frames of
  // group 0 shift to below N as well.
  return (frame + M - 1) / N;
}

long long RepeatsToCompleteGroup(long long lastFrame, int N, int M) {
  long long g = GroupOfFrame(lastFrame, N, M);
  return (g + 1) * N - M - lastFrame;
}

std::string PlaneFileName(long long frame, char plane) {
  std::string name = "mid" + std::to_string(frame);
  name += '.';
  name += plane;
  return name;
}

}  // namespace strovan::tools
