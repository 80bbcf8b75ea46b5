// Waking up when a directory changes, instead of polling it in a tight loop.
#pragma once

#include "common/unique_fd.h"

namespace strovan {

// Wakes its owner when an entry of a directory is created, renamed into it,
// finished being written or changes its attributes (a file turning
// readable). Without a watch (no inotify instance left) Wait() just sleeps,
// so callers still look again after each timeout.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const char* directory = ".");

  // Discards the events seen so far. Call it before looking, so that any
  // change after the look wakes the next Wait().
  void Drain();

  // Returns when an event arrives or `timeout_ms` has passed; an
  // interruption by a signal returns early.
  void Wait(int timeout_ms);

 private:
  UniqueFd fd_;
};

}  // namespace strovan
