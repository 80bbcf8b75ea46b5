#include "launcher/job_queue.h"

namespace strovan {

JobQueue jobQueue;

int WaitingCount(int start, int end) {
  if (start > end) return end - start + JobQueue::kSlots;
  return end - start;
}

void JobQueue::WaitForFreeSlot() const {
  const int next = (qE.load(std::memory_order_relaxed) + 1) % kSlots;
  for (int s = qS.load(std::memory_order_acquire); s == next;
       s = qS.load(std::memory_order_acquire)) {
    qS.wait(s, std::memory_order_acquire);
  }
}

void JobQueue::Append(int group) {
  const int e = qE.load(std::memory_order_relaxed);
  EncQueue[e] = group;
  qE.store((e + 1) % kSlots, std::memory_order_release);
  qE.notify_all();
}

int JobQueue::WaitForHead() const {
  const int s = qS.load(std::memory_order_relaxed);
  for (int e = qE.load(std::memory_order_acquire); e == s;
       e = qE.load(std::memory_order_acquire)) {
    qE.wait(e, std::memory_order_acquire);
  }
  return EncQueue[s];
}

void JobQueue::RemoveHead() {
  const int s = qS.load(std::memory_order_relaxed);
  qS.store((s + 1) % kSlots, std::memory_order_release);
  qS.notify_all();
}

int JobQueue::WaitingCount() const {
  // Read qS first: it only chases qE, so a qE read afterwards can never make
  // a stale pair look like a negative count.
  const int s = qS.load(std::memory_order_acquire);
  const int e = qE.load(std::memory_order_acquire);
  return strovan::WaitingCount(s, e);
}

}  // namespace strovan
