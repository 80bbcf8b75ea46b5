// Pelmo, the current-value reporter: serves its one client until the
// connection ends.
#include <cstdio>

#include "reporter/pelmo.h"

int main() {
  // Every line reaches the log when written, also under a service manager.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return strovan::RunPelmo();
}
