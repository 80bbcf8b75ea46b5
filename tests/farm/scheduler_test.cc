// The scheduler on a simulated clock: a farm of simulated nodes (each
// with its own encoding and upload times, and the faults a scenario gives
// it) answers the scheduler's actions as real nodes would, and a table of
// scenarios checks what the scheduler decided. No thread, socket or clock:
// every scenario runs in milliseconds and always the same way.
#include "farm/scheduler.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "farm/stream_assembler.h"

namespace strovan::farm {
namespace {

constexpr double kNever = 1e9;
constexpr double kSendTimeout = 5;
constexpr double kQueryTimeout = 2;

// One simulated node.
struct SimNode {
  double encodeSeconds = 1;
  double uploadSeconds = 0.1;
  double diesAt = kNever;      // from then on nothing listens; its queue is lost
  double returnsAt = kNever;   // listening again, with an empty queue
  double stopsAt = kNever;     // stopped: connections hang, nothing moves
  double continuesAt = kNever; // moving again, with its queue
  bool encoderFails = false;   // every group it encodes is delivered failed
  bool groupsOtherwise = false; // its N and M are not the job's: every group is refused
  bool wrongRole = false;      // its ports are not what they were named
  // Each group's encoding time differs from encodeSeconds by up to this
  // fraction, the same way in every run.
  double jitter = 0;
  // From then on, each group takes this many times longer (another job
  // took most of its processor).
  double slowsAt = kNever;
  double slowdown = 1;
  // From then on its encoder hangs, while the node answers its queries.
  double hangsAt = kNever;
  // How long its query port takes to answer.
  double answerSeconds = 0.001;
};

struct Scenario {
  std::string name;
  std::vector<SimNode> nodes;
  int groups = 12;
  size_t groupBytes = 0;  // from a pipe: the memory a group takes; 0: a file
  size_t memoryBytes = size_t{1} << 30;
  double giveUpSeconds = 60;
  double drainSeconds = 30;
  std::vector<int> givenUp;  // the groups expected lost
  std::function<void(const struct SimRun&)> check;
  double windDownAt = kNever;  // a signal: the run winds down then
  bool oneAddress = false;     // every node on the same host
};

// What a simulated run did.
struct SimRun {
  std::vector<int> written;                 // in the order written
  std::vector<int> encodedBy;               // per node: groups whose copy was written
  std::vector<std::string> lines;           // what the scheduler said
  std::map<int, std::vector<double>> asks;  // per node: when it was queried or prepared
  std::vector<int> uploadsTo;               // per node: uploads begun
  double lastUpload = 0;                    // when the last upload began
  double lastWrite = 0;                     // when the last group was written
  double lastDelivery = 0;                  // when a node last delivered, late copies too
  double end = 0;                           // when the run was done
  const Scheduler* scheduler = nullptr;
  bool Said(const std::string& part) const {
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

class Farm {
 public:
  explicit Farm(const Scenario& scenario) : scenario_(scenario) {
    SchedulerOptions options;
    for (size_t n = 0; n < scenario.nodes.size(); ++n) {
      options.nodeNames.push_back("node " + std::to_string(n + 1));
      options.nodeIps.push_back(static_cast<uint32_t>(scenario.oneAddress ? 1 : n + 1));
      Node node;
      node.setup = scenario.nodes[n];
      nodes_.push_back(node);
    }
    options.N = 6;
    options.M = 3;
    options.memoryBytes = scenario.memoryBytes;
    options.groupReserveBytes = scenario.groupBytes;
    options.giveUpSeconds = scenario.giveUpSeconds;
    options.drainSeconds = scenario.drainSeconds;
    options.deadlineFloorSeconds = 10;
    options.prepareNodes = true;
    scheduler_.emplace(options);
    run_.encodedBy.assign(nodes_.size(), 0);
    run_.uploadsTo.assign(nodes_.size(), 0);
    run_.scheduler = &*scheduler_;
    assembler_.OnWritten([this](int g, size_t) {
      run_.written.push_back(g);
      run_.lastWrite = now_;
      scheduler_->Written(now_, g);
    });
  }

  SimRun Go() {
    scheduler_->Start(0);
    Perform();
    for (double tick = 0.1; !scheduler_->Done() && now_ < 3600; tick += 0.1) {
      // Everything due before the tick, in time order.
      while (!events_.empty() && events_.begin()->first <= tick) {
        auto it = events_.begin();
        now_ = it->first;
        std::function<void()> event = std::move(it->second);
        events_.erase(it);
        event();
        Perform();
        if (scheduler_->Done()) break;
      }
      if (scheduler_->Done()) break;
      now_ = tick;
      if (tick >= scenario_.windDownAt && !scheduler_->windingDown()) {
        scheduler_->WindDown(now_, "stopped by a signal");
      } else {
        scheduler_->Tick(now_);
      }
      Perform();
    }
    run_.end = now_;
    return run_;
  }

 private:
  struct Node {
    SimNode setup;
    std::vector<int> queue;      // commanded groups, the head one encoding
    double encoderFreeAt = 0;    // when the head group is done
    bool uploadAbandoned = false;
    std::vector<double> times;   // encoding times so far, for its figures
    int encodes = 0;
    double lastTook = 0;
  };

  bool Dead(const Node& n, double t) const { return t >= n.setup.diesAt && t < n.setup.returnsAt; }
  bool Stopped(const Node& n, double t) const {
    return t >= n.setup.stopsAt && t < n.setup.continuesAt;
  }

  void At(double t, std::function<void()> event) { events_.emplace(t, std::move(event)); }

  // Starts the head group of node n when its encoder is free.
  void EncodeNext(int n) {
    Node& node = nodes_[n];
    if (node.queue.empty()) return;
    const double start = std::max(now_, node.encoderFreeAt);
    const double took = node.setup.encodeSeconds *
                        (1 + node.setup.jitter * std::sin(2.39 * ++node.encodes)) *
                        (start >= node.setup.slowsAt ? node.setup.slowdown : 1) *
                        (start >= node.setup.hangsAt ? 1e6 : 1);
    const double done = start + took;
    node.lastTook = took;
    node.encoderFreeAt = done;
    const int g = node.queue.front();
    At(done, [this, n, g] { Finish(n, g); });
  }

  void Finish(int n, int g) {
    Node& node = nodes_[n];
    if (node.queue.empty() || node.queue.front() != g) return;  // lost with its queue
    if (Dead(node, now_)) {
      node.queue.clear();
      return;
    }
    if (Stopped(node, now_)) {
      // Frozen: it finishes once continued.
      node.encoderFreeAt = node.setup.continuesAt;
      At(node.setup.continuesAt, [this, n, g] { Finish(n, g); });
      return;
    }
    node.queue.erase(node.queue.begin());
    node.times.push_back(node.lastTook);
    run_.lastDelivery = now_;
    const std::string problem = node.setup.groupsOtherwise ? "its encoder failed: it groups frames otherwise"
                                : node.setup.encoderFails  ? "its encoder failed"
                                                          : "";
    const auto verdict =
        scheduler_->Delivered(now_, g, static_cast<uint32_t>(scenario_.oneAddress ? 1 : n + 1),
                              problem, node.setup.groupsOtherwise);
    if (verdict == Scheduler::Verdict::kWrite) {
      ++run_.encodedBy[n];
      assembler_.Deliver(g, "x");
    }
    EncodeNext(n);
  }

  NodeFigures FiguresOf(const Node& node) const {
    NodeFigures f;
    for (double t : node.times) f.meanTime += t / node.times.size();
    f.waiting = static_cast<int>(node.queue.size());
    return f;
  }

  void Ask(int n, bool prepare) {
    Node& node = nodes_[n];
    run_.asks[n].push_back(now_);
    const double asked = now_;
    if (Dead(node, now_)) {
      if (node.setup.returnsAt < kNever && !node.queue.empty()) node.queue.clear();
      At(now_ + 0.001, [this, n, prepare] {
        if (prepare) scheduler_->PrepareFailed(now_, n, NodeFailure::kDead, "refused");
        else scheduler_->QueryFailed(now_, n, NodeFailure::kDead, "refused");
      });
    } else if (Stopped(node, now_)) {
      At(now_ + kQueryTimeout, [this, n, prepare] {
        if (prepare) scheduler_->PrepareFailed(now_, n, NodeFailure::kUnresponsive, "no answer");
        else scheduler_->QueryFailed(now_, n, NodeFailure::kUnresponsive, "no answer");
      });
    } else if (prepare && node.setup.wrongRole) {
      At(now_ + 0.001, [this, n] {
        scheduler_->PrepareFailed(now_, n, NodeFailure::kMisconfigured, "it is not a query port");
      });
    } else {
      At(now_ + node.setup.answerSeconds, [this, n, prepare, asked] {
        if (prepare) scheduler_->Prepared(now_, n);
        scheduler_->Answered(now_, n, FiguresOf(nodes_[n]), asked);
      });
    }
  }

  void Upload(int n, int g) {
    Node& node = nodes_[n];
    ++run_.uploadsTo[n];
    run_.lastUpload = now_;
    node.uploadAbandoned = false;
    if (Dead(node, now_)) {
      At(now_ + 0.001, [this, n] { scheduler_->UploadFailed(now_, n, NodeFailure::kDead, "refused"); });
      return;
    }
    const double done = now_ + node.setup.uploadSeconds;
    const double stalls = std::max(now_, node.setup.stopsAt);
    if (stalls < done && done <= node.setup.continuesAt) {
      At(stalls + kSendTimeout, [this, n] {
        if (!nodes_[n].uploadAbandoned) {
          scheduler_->UploadFailed(now_, n, NodeFailure::kUnresponsive, "stalled");
        }
      });
      return;
    }
    At(done, [this, n, g] {
      Node& node = nodes_[n];
      if (node.uploadAbandoned) return;
      if (Dead(node, now_)) {
        scheduler_->UploadFailed(now_, n, NodeFailure::kDead, "reset");
        return;
      }
      node.queue.push_back(g);
      if (node.queue.size() == 1) EncodeNext(n);
      scheduler_->UploadDone(now_, n, node.setup.uploadSeconds);
    });
  }

  void Perform() {
    for (;;) {
      std::vector<Action> actions = scheduler_->TakeActions();
      if (actions.empty()) return;
      for (const Action& a : actions) {
        switch (a.kind) {
          case Action::Kind::kSay: run_.lines.push_back(a.text); break;
          case Action::Kind::kPrepare: Ask(a.node, true); break;
          case Action::Kind::kQuery: Ask(a.node, false); break;
          case Action::Kind::kUpload:
          case Action::Kind::kClear: Upload(a.node, a.group); break;
          case Action::Kind::kAbandon:
            nodes_[a.node].uploadAbandoned = true;
            At(now_ + 0.001, [this, n = a.node] {
              scheduler_->UploadFailed(now_, n, NodeFailure::kUnresponsive, "abandoned");
            });
            break;
          case Action::Kind::kRead: {
            const int g = a.group;
            At(now_ + 0.01, [this, g] {
              if (g < scenario_.groups) {
                scheduler_->GroupRead(now_, g, scenario_.groupBytes, 6);
              } else {
                scheduler_->InputEnded(now_, "");
              }
            });
            break;
          }
          case Action::Kind::kRelease: break;
          case Action::Kind::kGiveUp: assembler_.GiveUp(a.group); break;
        }
      }
    }
  }

  const Scenario& scenario_;
  std::vector<Node> nodes_;
  std::optional<Scheduler> scheduler_;
  StreamAssembler assembler_{0, -1, [](std::string_view) { return true; }};
  std::multimap<double, std::function<void()>> events_;
  double now_ = 0;
  SimRun run_;
};

SimNode Node(double encodeSeconds) {
  SimNode node;
  node.encodeSeconds = encodeSeconds;
  return node;
}

// A node of the tail scenario.
SimNode Tail(double encodeSeconds) {
  SimNode node;
  node.encodeSeconds = encodeSeconds;
  node.uploadSeconds = 0.5;
  node.jitter = 0.2;
  return node;
}

SimNode With(SimNode node, const std::function<void(SimNode&)>& change) {
  change(node);
  return node;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> groups;
  for (int g = from; g < to; ++g) groups.push_back(g);
  return groups;
}

std::vector<Scenario> Scenarios() {
  return {
      {"AnEvenFleetSharesEvenlyAndSendsNothingTwice",
       {Node(1), Node(1), Node(1)}, 30, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         for (int k : r.encodedBy) EXPECT_NEAR(k, 10, 1);
         EXPECT_EQ(r.scheduler->resent(), 0);
         EXPECT_EQ(r.scheduler->stragglers(), 0);
         EXPECT_LT(r.end, 12.5);  // 10 groups a node, a second each, uploads overlapped
       }},
      {"SlowNodesGetProportionallyFewerGroups",
       {Node(1), Node(1), Node(1), Node(2)}, 70, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         EXPECT_NEAR(r.encodedBy[3], 10, 2) << "the half-speed node";
         for (int n = 0; n < 3; ++n) EXPECT_NEAR(r.encodedBy[n], 20, 2) << "node " << n;
       }},
      {"AtTheTailAnIdleNodeTakesWhatItFinishesFirst",
       // Uploads half an encoding long, times that vary by a fifth, and
       // one node that becomes four times slower late in the run: its
       // figures still promise its old speed when the input ends. With
       // the groups it holds done elsewhere, the run ends about when the
       // other three are done with theirs (30 / 3 groups a second).
       {Tail(1), Tail(1), Tail(1),
        With(Tail(1), [](SimNode& n) { n.slowsAt = 4.5; n.slowdown = 4; })},
       30, 0, size_t{1} << 30, 60, 1, {},
       [](const SimRun& r) {
         EXPECT_LT(r.end, 12) << "the slow node's last group held everyone up";
         EXPECT_TRUE(r.Said("which is idle; it goes there") ||
                     r.Said("is idle and would finish it"));
       }},
      {"ALostNodesGroupsGoElsewhere",
       {Node(1), With(Node(1), [](SimNode& n) { n.diesAt = 2.5; }), Node(1)}, 20, 0,
       size_t{1} << 30, 60, 5, {},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("node 2 failed: refused")) << ::testing::PrintToString(r.lines);
         EXPECT_GT(r.scheduler->resent(), 0);
         const auto nodes = r.scheduler->Nodes();
         EXPECT_FALSE(nodes[1].leftovers.empty()) << "the planes it held are named";
       }},
      {"AStalledNodeIsFoundAndItsLateCopiesDiscarded",
       {Node(1), With(Node(1), [](SimNode& n) { n.stopsAt = 2.2; n.continuesAt = 20; }), Node(1)},
       20, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("node 2 failed")) << ::testing::PrintToString(r.lines);
         EXPECT_TRUE(r.Said("the late copy is discarded (a duplicate, not an error)"))
             << ::testing::PrintToString(r.lines);
         EXPECT_TRUE(r.Said("node 2 delivers again; back in use") || r.Said("node 2 answers again; back in use"));
         EXPECT_TRUE(r.scheduler->Nodes()[1].leftovers.empty()) << "its cut uploads were cleared";
       }},
      {"AnEncoderThatHangsIsFoundByItsDeadline",
       {Node(1), With(Node(1), [](SimNode& n) { n.hangsAt = 3; })}, 14, 0, size_t{1} << 30, 60,
       1, {},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("has been at the head of its queue for")) << ::testing::PrintToString(r.lines);
         EXPECT_TRUE(r.Said("beyond its deadline of 10.0 s"));
       }},
      {"AGroupIsNotGivenUpWhileANodeItDidNotFailOnIsLeft",
       // The healthy node is out until the group has failed three times on
       // the other; it must still get its turn.
       {With(Node(1), [](SimNode& n) { n.encoderFails = true; }),
        With(Node(1), [](SimNode& n) { n.diesAt = 0; n.returnsAt = 12; })},
       1, 0,
       size_t{1} << 30, 600, 1, {},
       [](const SimRun& r) { EXPECT_EQ(r.encodedBy[1], 1); }},
      {"AFailingEncodersGroupsAreEncodedElsewhere",
       {Node(1), With(Node(1), [](SimNode& n) { n.encoderFails = true; }), Node(1)}, 12, 0,
       size_t{1} << 30, 60, 5, {},
       [](const SimRun& r) {
         EXPECT_EQ(r.encodedBy[1], 0);
         EXPECT_TRUE(r.Said("failed: its encoder failed; sending it again"));
         EXPECT_TRUE(r.Said("one group at a time until it delivers a whole one"));
       }},
      {"OnOneHostTheRefusalsOfANodeThatGroupsFramesOtherwiseAreNotBlamedOnAHealthyOne",
       // Once the odd node is left out, the group it still holds goes to
       // the healthy node too; its refusal arrives later from the same
       // address as the healthy node's deliveries.
       {With(Node(6), [](SimNode& n) { n.diesAt = 0; n.returnsAt = 3; }),
        With(Node(4), [](SimNode& n) { n.groupsOtherwise = true; })}, 2, 0,
       size_t{1} << 30, 60, 5, {},
       [](const SimRun& r) {
         EXPECT_EQ(r.encodedBy[0], 2);
         EXPECT_FALSE(r.scheduler->Nodes()[0].misconfigured) << ::testing::PrintToString(r.lines);
         EXPECT_TRUE(r.scheduler->Nodes()[1].misconfigured);
       },
       kNever, true},
      {"AGroupIsGivenUpOnlyOnceItFailedOnThreeNodes",
       {With(Node(1), [](SimNode& n) { n.encoderFails = true; }),
        With(Node(1), [](SimNode& n) { n.encoderFails = true; }),
        With(Node(1), [](SimNode& n) { n.encoderFails = true; })},
       1, 0, size_t{1} << 30, 60, 1, {0},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("group 0 is given up: its encoder failed 3 times, on 3 different nodes"))
             << ::testing::PrintToString(r.lines);
       }},
      {"OnASingleFailingNodeThreeFailuresGiveAGroupUpAndTheReasonIsTrue",
       {With(Node(1), [](SimNode& n) { n.encoderFails = true; })}, 2, 0, size_t{1} << 30, 20, 1,
       {0, 1},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("its encoder failed 3 times, on 1 node"))
             << ::testing::PrintToString(r.lines);
         EXPECT_FALSE(r.Said("has not answered")) << "it answered all along";
         EXPECT_EQ(r.scheduler->groupsWritten(), 0);
       }},
      {"ANodeThatComesBackIsUsedAgainAndItsLeftoversCleared",
       {Node(1), With(Node(1), [](SimNode& n) { n.diesAt = 2.5; n.returnsAt = 4; })}, 14, 0,
       size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         EXPECT_TRUE(r.Said("node 2 answers again; back in use"));
         EXPECT_TRUE(r.Said("node 2 encoded group")) << "a clearing group";
         EXPECT_TRUE(r.scheduler->Nodes()[1].leftovers.empty());
       }},
      {"WithNoNodeLeftTheRestIsGivenUpWithTheTrueReason",
       {With(Node(1), [](SimNode& n) { n.diesAt = 2.5; }),
        With(Node(1), [](SimNode& n) { n.diesAt = 2.5; })},
       12, 0, size_t{1} << 30, 5, 1, Range(4, 12),
       [](const SimRun& r) {
         EXPECT_NE(r.scheduler->givenUpWhy().find("node 1: it has not answered for 5 s; node 2: it "
                                                  "has not answered for 5 s"),
                   std::string::npos)
             << r.scheduler->givenUpWhy();
         EXPECT_LT(r.end, 2.5 + 5 + 3);
       }},
      {"TheRunEndsOnceTheLastFiguresAnswerWithoutWaitingAnInterval",
       // A node's query is on its way when its last group arrives; the
       // answer predates that group, so the node is asked once more, at
       // once rather than a query interval later.
       {With(Node(1), [](SimNode& n) { n.answerSeconds = 0.5; }),
        With(Node(1), [](SimNode& n) { n.answerSeconds = 0.5; })},
       6, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) { EXPECT_LE(r.end, r.lastWrite + 2 * 0.5 + 0.15); }},
      {"ALateCopyAfterTheLastGroupIsFollowedByItsNodesFiguresAtOnce",
       // The last group goes to the idle node too; the slow node's copy
       // comes after the written one, and its node is asked then.
       {With(Tail(1), [](SimNode& n) { n.answerSeconds = 0.2; }),
        With(Tail(1), [](SimNode& n) { n.answerSeconds = 0.2; n.slowsAt = 3; n.slowdown = 3; })},
       10, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         EXPECT_GT(r.scheduler->stragglers(), 0);
         EXPECT_GT(r.lastDelivery, r.lastWrite) << "a late copy came after the last group";
         EXPECT_LE(r.end, r.lastDelivery + 2 * 0.2 + 0.15);
       }},
      {"PipeInputStaysWithinItsMemoryBound",
       {Node(1), Node(1)}, 12, 1000, 2500, 60, 30, {},
       [](const SimRun& r) { EXPECT_LE(r.scheduler->peakHeldBytes(), 2500u); }},
      {"AMisconfiguredNodeIsLeftOutFromTheStart",
       {Node(1), With(Node(1), [](SimNode& n) { n.wrongRole = true; })}, 6, 0, size_t{1} << 30,
       60, 30, {},
       [](const SimRun& r) {
         EXPECT_EQ(r.uploadsTo[1], 0) << "nothing may be uploaded to it";
         EXPECT_TRUE(r.Said("node 2 cannot serve this job: it is not a query port"));
         EXPECT_EQ(r.asks.at(1).size(), 1u) << "it is never asked again";
       }},
      {"WhenEveryNodeIsMisconfiguredTheRunEndsAtOnce",
       {With(Node(1), [](SimNode& n) { n.wrongRole = true; })}, 6, 0, size_t{1} << 30, 60, 30,
       Range(0, 6),
       [](const SimRun& r) {
         EXPECT_LT(r.end, 1);
         EXPECT_NE(r.scheduler->givenUpWhy().find("node 1: it cannot serve this job"),
                   std::string::npos)
             << r.scheduler->givenUpWhy();
       }},
      {"AFailedNodeIsAskedAgainAfterGrowingPauses",
       {With(Node(4), [](SimNode& n) { n.uploadSeconds = 0; }),
        With(Node(1), [](SimNode& n) { n.diesAt = 0; })},
       40, 0, size_t{1} << 30, 60, 1, {},
       [](const SimRun& r) {
         // 1 s, then twice as long after each failure, at most 30 s (the
         // loop looks every tenth of a second).
         const std::vector<double>& asks = r.asks.at(1);
         ASSERT_GE(asks.size(), 7u);
         for (size_t i = 1; i < asks.size(); ++i) {
           const double expected = std::min(std::pow(2.0, i - 1), 30.0);
           EXPECT_NEAR(asks[i] - asks[i - 1], expected, 0.15) << "ask " << i;
         }
       }},
      {"ASignalTakesInWhatTheNodesHoldAndSendsNothingMore",
       {Node(1), Node(1)}, 30, 0, size_t{1} << 30, 60, 30, {},
       [](const SimRun& r) {
         EXPECT_LE(r.lastUpload, 4.0) << "nothing is sent after the signal";
         EXPECT_LT(r.end, 4.0 + 3) << "done once the groups the nodes held came back";
         ASSERT_FALSE(r.written.empty());
         for (size_t i = 0; i < r.written.size(); ++i) EXPECT_EQ(r.written[i], static_cast<int>(i));
         EXPECT_GE(r.written.size(), 7u) << "the groups held when the signal came are written";
         EXPECT_LT(r.written.size(), 30u);
       },
       4.0},
  };
}

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class SchedulerTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SchedulerTest, Runs) {
  const Scenario& s = GetParam();
  Farm farm(s);
  const SimRun r = farm.Go();
  ASSERT_TRUE(r.scheduler->Done()) << "still running at " << r.end << " s";
  if (s.windDownAt < kNever) {
    // Wound down: the groups written are those before the first gap.
    if (s.check) s.check(r);
    return;
  }
  std::vector<int> expected;
  for (int g = 0; g < s.groups; ++g) {
    if (std::find(s.givenUp.begin(), s.givenUp.end(), g) == s.givenUp.end()) expected.push_back(g);
  }
  if (s.givenUp.empty() || !r.scheduler->restGivenUp()) {
    EXPECT_EQ(r.written, expected) << "every group not lost is written once, in order";
  }
  std::vector<int> lost = r.scheduler->givenUp();
  std::sort(lost.begin(), lost.end());
  if (r.scheduler->restGivenUp()) {
    // The rest of the input was never read: the groups given up are those
    // read, and the rest after them.
    for (int g = r.scheduler->nextRead(); g < s.groups; ++g) lost.push_back(g);
  }
  EXPECT_EQ(lost, s.givenUp);
  if (s.check) s.check(r);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SchedulerTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace strovan::farm
