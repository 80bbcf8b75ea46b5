#include "launcher/worker.h"

#include "launcher/job_queue.h"

namespace strovan {

void RunEncoder() {
  for (;;) {
    jobQueue.WaitForHead();
    jobQueue.RemoveHead();
  }
}

}  // namespace strovan
