// The job queue: group numbers handed from the command service to the
// encoder worker, counted by the query service.
#pragma once

#include <atomic>

namespace strovan {

// The number of groups waiting for slots `start` to `end` of a ring of
// JobQueue::kSlots: 0 when they are equal, otherwise counted around the
// ring.
int WaitingCount(int start, int end);

// A ring of kSlots group numbers without locks. One slot always stays free,
// so it holds at most kSlots - 1 groups and a full queue is never mistaken
// for an empty one.
//
// Exactly one thread writes each index: the command service writes the
// slots and qE, the encoder worker writes qS. Stores are releases and the
// other side's loads acquires, so a worker that sees a new qE also sees the
// slot written before it, and the command service reuses a slot only after
// the worker has let go of it.
class JobQueue {
 public:
  static constexpr int kSlots = 100;

  // Command service: blocks while the queue is full.
  void WaitForFreeSlot() const;
  // Command service: appends `group`. Call only when a slot is free.
  void Append(int group);

  // Worker: blocks until the queue holds a group and returns the group at
  // the head, which stays in the queue until RemoveHead().
  int WaitForHead() const;
  // Worker: takes the head group off the queue.
  void RemoveHead();

  // Any thread: the number of groups in the queue, including the one being
  // encoded.
  int WaitingCount() const;

  int start() const { return qS.load(std::memory_order_acquire); }
  int end() const { return qE.load(std::memory_order_acquire); }

 private:
  int EncQueue[kSlots] = {};
  std::atomic<int> qS{0};  // written only by the encoder worker
  std::atomic<int> qE{0};  // written only by the command service
};

// The launcher's queue.
extern JobQueue jobQueue;

}  // namespace strovan
