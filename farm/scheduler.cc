// The farm's decisions on a simulated or real clock: which node, when again, when to give up.
#include "farm/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "farm/stream_assembler.h"

namespace strovan::farm {

Scheduler::Scheduler(SchedulerOptions options)
    : options_(std::move(options)), nextRead_(options_.firstGroup), nextWrite_(options_.firstGroup) {
  for (size_t n = 0; n < options_.nodeNames.size(); ++n) {
    Node node;
    node.name = options_.nodeNames[n];
    node.ip = n < options_.nodeIps.size() ? options_.nodeIps[n] : 0;
    node.prepared = !options_.prepareNodes;
    nodes_.push_back(std::move(node));
  }
}

void Scheduler::Start(double now) { Pump(now); }

std::vector<Action> Scheduler::TakeActions() {
  std::vector<Action> taken;
  taken.swap(actions_);
  return taken;
}

void Scheduler::GroupRead(double now, int g, size_t heldBytes, int frames) {
  readInFlight_ = false;
  Group& group = groups_[g];
  group.readAt = now;
  group.bytes = heldBytes;
  group.frames = frames;
  held_ += heldBytes;
  peakHeld_ = std::max(peakHeld_, held_);
  nextRead_ = g + 1;
  Pump(now);
}

void Scheduler::InputEnded(double now, const std::string& error) {
  readInFlight_ = false;
  inputDone_ = true;
  inputError_ = error;
  Pump(now);
}

void Scheduler::UploadDone(double now, int n, double seconds) {
  Node& node = nodes_[n];
  if (!node.uploading) return;
  const Job job = *node.uploading;
  node.uploading.reset();
  node.abandoning = false;
  node.uploadSeconds = node.uploadSeconds > 0 ? 0.75 * node.uploadSeconds + 0.25 * seconds : seconds;
  if (node.queue.empty()) node.headStart = now;
  node.queue.push_back({job.group, now, job.cleanup});
  if (!job.cleanup) {
    if (auto it = groups_.find(job.group); it != groups_.end()) --it->second.uploads;
    MaybeRelease(job.group);
  }
  Pump(now);
}

void Scheduler::UploadFailed(double now, int n, NodeFailure kind, const std::string& reason) {
  Node& node = nodes_[n];
  if (!node.uploading) return;
  const Job job = *node.uploading;
  node.uploading.reset();
  const bool abandoned = node.abandoning;
  node.abandoning = false;
  // Some of its planes may have been stored.
  node.leftovers.insert(job.group);
  if (!job.cleanup) {
    if (auto it = groups_.find(job.group); it != groups_.end()) --it->second.uploads;
    MaybeRelease(job.group);
  }
  // An upload abandoned because the node failed is no new failure.
  if (!abandoned && node.up) {
    NodeFailed(now, n,
               (job.cleanup ? "clearing group " : "sending group ") + std::to_string(job.group) +
                   ": " + reason,
               kind);
  }
  Pump(now);
}

void Scheduler::Answered(double now, int n, const NodeFigures& figures, double askedAt) {
  nodes_[n].queryInFlight = false;
  NodeAnswered(now, n, figures, askedAt);
  Pump(now);
}

void Scheduler::QueryFailed(double now, int n, NodeFailure kind, const std::string& reason) {
  Node& node = nodes_[n];
  node.queryInFlight = false;
  NodeFailed(now, n, reason, kind);
  node.nextQuery = node.retryAt;
  Pump(now);
}

void Scheduler::Prepared(double now, int n) {
  Node& node = nodes_[n];
  node.preparing = false;
  node.prepared = true;
  Pump(now);
}

void Scheduler::PrepareFailed(double now, int n, NodeFailure kind, const std::string& reason) {
  Node& node = nodes_[n];
  node.preparing = false;
  NodeFailed(now, n, reason, kind);
  Pump(now);
}

void Scheduler::Tick(double now) { Pump(now); }

void Scheduler::Stop(const std::string& why) {
  if (done_) return;
  stopped_ = true;
  stopReason_ = why;
  done_ = true;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (nodes_[n].uploading) actions_.push_back({Action::Kind::kAbandon, static_cast<int>(n)});
  }
}

void Scheduler::WindDown(double now, const std::string& why) {
  if (done_ || windingDown_) return;
  windingDown_ = true;
  windDownUntil_ = now + options_.drainSeconds;
  stopReason_ = why;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    Node& node = nodes_[n];
    node.jobs.clear();
    if (node.uploading && !node.abandoning) {
      node.abandoning = true;
      actions_.push_back({Action::Kind::kAbandon, static_cast<int>(n)});
    }
  }
  Pump(now);
}

std::vector<int> Scheduler::GroupsOf(const Node& node) const {
  std::set<int> held;
  auto wanted = [&](int g) {
    auto it = groups_.find(g);
    return it != groups_.end() && !it->second.delivered;
  };
  for (const Job& job : node.jobs) {
    if (!job.cleanup && wanted(job.group)) held.insert(job.group);
  }
  if (node.uploading && !node.uploading->cleanup && wanted(node.uploading->group)) {
    held.insert(node.uploading->group);
  }
  for (const Sent& s : node.queue) {
    if (!s.cleanup && wanted(s.group)) held.insert(s.group);
  }
  return std::vector<int>(held.begin(), held.end());
}

void Scheduler::NodeFailed(double now, int n, const std::string& reason, NodeFailure kind) {
  Node& node = nodes_[n];
  if (kind == NodeFailure::kFailing) node.failing = true;
  // A node still to be prepared counts as in use: its first failure is
  // reported like any other.
  const bool wasUsable = node.up && !node.misconfigured;
  if (kind == NodeFailure::kMisconfigured && !node.misconfigured) {
    node.misconfigured = true;
    node.lastFailure = reason;
    ++node.failures;
    const std::vector<int> groups = GroupsOf(node);
    Say(node.name + " cannot serve this job: " + reason +
        (groups.empty() ? std::string()
                        : std::string("; sending ") + (groups.size() == 1 ? "group " : "groups ") +
                              FormatGroupList(groups) + " to other nodes") +
        "; it is left out");
  } else if (wasUsable) {
    node.up = false;
    ++node.failures;
    node.backoff = node.backoff > 0 ? std::min(2 * node.backoff, kMaxBackoffSeconds)
                                    : options_.backoffSeconds;
    node.retryAt = now + node.backoff;
    node.nextQuery = node.retryAt;
    node.lastFailure = reason;
    const std::vector<int> groups = GroupsOf(node);
    std::string moved;
    if (!groups.empty()) {
      moved = std::string("; sending ") + (groups.size() == 1 ? "group " : "groups ") +
              FormatGroupList(groups) + " to other nodes";
    }
    char again[32];
    std::snprintf(again, sizeof again, "%g", node.backoff);
    Say(node.name + " failed: " + reason + moved + "; asking it again in " + again + " s");
  } else if (!node.misconfigured) {
    // Failed again while out of use: wait longer before the next try.
    node.triedAgain = true;
    node.backoff =
        std::min(2 * std::max(node.backoff, options_.backoffSeconds), kMaxBackoffSeconds);
    node.retryAt = now + node.backoff;
    node.nextQuery = node.retryAt;
  }
  // Groups not yet started go back to be handed out again; an upload in
  // progress is abandoned.
  node.jobs.clear();
  if (node.uploading && !node.abandoning) {
    node.abandoning = true;
    actions_.push_back({Action::Kind::kAbandon, n});
  }
  if ((kind == NodeFailure::kDead || kind == NodeFailure::kMisconfigured) && !node.queue.empty()) {
    // Nothing listens, or nothing will be sent again: the node's queue is
    // no longer counted on, and the planes of its groups stay in its
    // working directory.
    for (const Sent& s : node.queue) node.leftovers.insert(s.group);
    if (kind == NodeFailure::kDead) node.queue.clear();
  }
}

void Scheduler::NodeAnswered(double now, int n, const NodeFigures& figures, double askedAt) {
  Node& node = nodes_[n];
  node.figures = figures;
  node.lastAnswerAsked = askedAt;
  node.nextQuery = now + kQueryIntervalSeconds;
  // Once every group is in, the run waits only for each node's figures
  // after its last delivery: an answer asked before it is followed by a
  // question at once.
  if (draining_ && node.lastDelivery > askedAt) node.nextQuery = now;
  // Groups sent long enough before the question must be in the node's
  // queue, unless it delivered them or lost them: a restarted node starts
  // with an empty queue.
  int older = 0;
  for (const Sent& s : node.queue) {
    if (askedAt - s.at > kCommandSettleSeconds) ++older;
  }
  const int gone = GroupsNoLongerQueued(older, figures.waiting);
  if (gone == 0) {
    node.shortfallHead.reset();
  } else if (!node.shortfallHead || *node.shortfallHead != node.queue.front().group) {
    // A delivery may be on its way: count it only if the next answer agrees.
    node.shortfallHead = node.queue.front().group;
  } else {
    std::vector<int> lost;
    for (int i = 0; i < gone && !node.queue.empty(); ++i) {
      lost.push_back(node.queue.front().group);
      node.leftovers.insert(node.queue.front().group);
      node.queue.pop_front();
    }
    node.headStart = now;
    node.shortfallHead.reset();
    std::sort(lost.begin(), lost.end());
    Say(node.name + " no longer holds " + (lost.size() == 1 ? "group " : "groups ") +
        FormatGroupList(lost) + " (it was restarted); they go to other nodes");
  }
  if (!node.up && !node.misconfigured && now >= node.retryAt) {
    node.up = true;
    node.triedAgain = false;
    Say(node.name + " answers again; back in use" +
        (node.failing ? std::string(", one group at a time until it delivers a whole one") : ""));
  }
}

int Scheduler::Attribute(int g, uint32_t ip, bool failed, size_t* entry) const {
  // The sender's address tells nodes apart when they have their own. On
  // one address, a whole group more likely comes from a node in use, and a
  // failed one from a node that has failed or been left out already (a
  // healthy node must not be blamed for the refusals of one that groups
  // frames otherwise), and a node encodes its queue in order, so the copy
  // nearest the head of its queue is the one that came. A wrong guess
  // among healthy nodes only shifts a queue entry between two nodes until
  // the other copy comes, or until the node's next answer shows it no
  // longer holds the group.
  int best = -1;
  size_t bestEntry = 0;
  std::tuple<bool, bool, long> bestRank{};
  for (size_t n = 0; n < nodes_.size(); ++n) {
    const Node& node = nodes_[n];
    for (size_t i = 0; i < node.queue.size(); ++i) {
      if (node.queue[i].group != g) continue;
      const bool inUse = node.up && !node.failing && !node.misconfigured;
      const std::tuple<bool, bool, long> rank{node.ip == ip, failed ? !inUse : inUse,
                                              -static_cast<long>(i)};
      if (best < 0 || rank > bestRank) {
        best = static_cast<int>(n);
        bestEntry = i;
        bestRank = rank;
      }
      break;
    }
  }
  *entry = bestEntry;
  return best;
}

Scheduler::Verdict Scheduler::Delivered(double now, int g, uint32_t ip, const std::string& problem,
                                        bool misconfigured) {
  size_t entry = 0;
  const int n = Attribute(g, ip, !problem.empty(), &entry);
  lastDeliveryNode_ = n;
  Node* node = n >= 0 ? &nodes_[n] : nullptr;
  bool cleanup = false;
  double took = -1;  // the time the node took over it, when it was at the head
  if (node != nullptr) {
    cleanup = node->queue[entry].cleanup;
    node->queue.erase(node->queue.begin() + static_cast<long>(entry));
    if (entry == 0) {
      took = now - node->headStart;
      node->headStart = now;
    }
    node->shortfallHead.reset();
    node->lastDelivery = now;
    // A late copy after every group is in: its node's last figures are
    // asked for now (or when the answer on its way comes).
    if (draining_) node->nextQuery = now;
  }
  const std::string from = node != nullptr ? node->name : "an unknown node";
  auto it = groups_.find(g);
  const bool wanted = it != groups_.end() && !it->second.delivered;
  Verdict verdict;
  if (cleanup && problem.empty()) {
    ++node->cleared;
    node->leftovers.erase(g);
    Say(from + " encoded group " + std::to_string(g) +
        " once more, which removed the planes a failure had left there; the copy is discarded");
    verdict = Verdict::kCleared;
  } else if (!problem.empty()) {
    Say("group " + std::to_string(g) + " from " + from + " failed: " + problem +
        (wanted ? "; sending it again" : ""));
    if (node != nullptr) {
      NodeFailed(now, n, misconfigured ? problem : "its encoder fails",
                 misconfigured ? NodeFailure::kMisconfigured : NodeFailure::kFailing);
    }
    if (wanted && !misconfigured) {
      Group& group = it->second;
      ++group.failures;
      if (n >= 0) group.failedOn.insert(n);
      int usable = 0;
      for (const Node& other : nodes_) usable += other.misconfigured ? 0 : 1;
      const size_t nodesNeeded = static_cast<size_t>(std::max(1, std::min(kGiveUpAfterNodes, usable)));
      if (group.failures >= kGiveUpAfterFailures && group.failedOn.size() >= nodesNeeded) {
        const std::string why = "its encoder failed " + std::to_string(group.failures) +
                                " times, on " + std::to_string(group.failedOn.size()) +
                                (group.failedOn.size() == 1 ? " node" : " different nodes");
        Say("group " + std::to_string(g) + " is given up: " + why);
        GiveUp(g, why);
      }
    }
    verdict = cleanup ? Verdict::kCleared : Verdict::kFailed;
  } else {
    if (node != nullptr) {
      ++node->encoded;
      node->figuresKnown = true;
      node->backoff = 0;
      node->failing = false;
      if (took >= 0) {
        node->recentSeconds = node->recentSeconds > 0 ? (node->recentSeconds + took) / 2 : took;
      }
      // A whole group is as good an answer as a query's.
      if (!node->up && !node->misconfigured) {
        node->up = true;
        node->triedAgain = false;
        Say(node->name + " delivers again; back in use");
      }
    }
    if (!wanted) {
      if (it == groups_.end() && (g >= nextRead_ || g < options_.firstGroup)) {
        verdict = Verdict::kUnknown;
      } else {
        ++duplicates_;
        if (node != nullptr) ++node->duplicates;
        Say("group " + std::to_string(g) + " delivered again by " + from +
            "; the late copy is discarded (a duplicate, not an error)");
        verdict = Verdict::kDuplicate;
      }
    } else {
      it->second.delivered = true;
      MaybeRelease(g);
      verdict = Verdict::kWrite;
    }
  }
  Pump(now);
  return verdict;
}

void Scheduler::Written(double now, int g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  latencies_.push_back(now - it->second.readAt);
  ++written_;
  framesWritten_ += it->second.frames;
  it->second.delivered = true;
  it->second.finished = true;
  nextWrite_ = std::max(nextWrite_, g + 1);
  MaybeRelease(g);
  Pump(now);
}

void Scheduler::MaybeRelease(int g) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  Group& group = it->second;
  if (!group.released && group.delivered && group.uploads == 0) {
    group.released = true;
    held_ -= std::min(held_, group.bytes);
    actions_.push_back({Action::Kind::kRelease, -1, g});
  }
  if (group.released && group.finished) groups_.erase(it);
}

void Scheduler::GiveUp(int g, const std::string& why) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  givenUp_.push_back(g);
  givenUpReasons_[g] = why;
  givenUpWhy_ = why;
  it->second.delivered = true;  // nothing more is wanted of it
  it->second.finished = true;
  actions_.push_back({Action::Kind::kGiveUp, -1, g});
  MaybeRelease(g);
}

void Scheduler::GiveUpAll(const std::string& why) {
  std::vector<int> lost;
  for (const auto& [g, group] : groups_) {
    if (!group.finished) lost.push_back(g);
  }
  givenUpWhy_ = why;
  for (int g : lost) GiveUp(g, why);
  restGivenUp_ = !inputDone_;
  Stop(why);
}

const std::string& Scheduler::GivenUpWhy(int g) const {
  auto it = givenUpReasons_.find(g);
  return it != givenUpReasons_.end() ? it->second : givenUpWhy_;
}

bool Scheduler::AllWritten() const {
  if (!inputDone_ || readInFlight_) return false;
  for (const auto& [g, group] : groups_) {
    if (!group.finished) return false;
  }
  return true;
}

std::vector<Scheduler::NodeView> Scheduler::Nodes() const {
  std::vector<NodeView> views;
  for (const Node& node : nodes_) {
    NodeView v{};
    v.name = node.name;
    v.up = node.up;
    v.failing = node.failing;
    v.misconfigured = node.misconfigured;
    v.answeredSinceLastDelivery = node.lastAnswerAsked >= node.lastDelivery;
    v.retryAt = node.retryAt;
    v.lastFailure = node.lastFailure;
    v.figures = node.figures;
    v.figuresKnown = node.figuresKnown;
    v.encoded = node.encoded;
    v.failures = node.failures;
    v.duplicates = node.duplicates;
    v.cleared = node.cleared;
    for (const Sent& s : node.queue) v.held.push_back(s.group);
    std::sort(v.held.begin(), v.held.end());
    v.leftovers = node.leftovers;
    for (const Sent& s : node.queue) v.leftovers.insert(s.group);
    v.leftoverChance = Usable(node) && !node.failing;
    v.triedAgain = node.triedAgain;
    v.prepared = node.prepared;
    views.push_back(std::move(v));
  }
  return views;
}

std::map<int, GroupPhase> Scheduler::Phases() const {
  std::map<int, GroupPhase> phases;
  for (const auto& [g, group] : groups_) {
    GroupPhase phase = GroupPhase::kWaiting;
    for (const Node& node : nodes_) {
      if (!Usable(node)) continue;
      if (node.uploading && node.uploading->group == g && !node.uploading->cleanup) {
        phase = std::max(phase, GroupPhase::kUploading);
      }
      for (const Sent& s : node.queue) {
        if (s.group == g && !s.cleanup) phase = std::max(phase, GroupPhase::kEncoding);
      }
    }
    if (group.finished) {
      phase = GroupPhase::kWritten;
    } else if (group.delivered) {
      phase = GroupPhase::kEncoding;  // delivered, held until a group before it comes
    } else if (group.sends > 1 && phase != GroupPhase::kWaiting) phase = GroupPhase::kResent;
    phases[g] = phase;
  }
  return phases;
}

}  // namespace strovan::farm
