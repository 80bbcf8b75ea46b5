// The dispatcher's arithmetic: which node finishes a group first, the
// deadline a node gets, what a node's answer says it lost, the figures it
// takes from the network, and the latency percentiles.
#include "tools/dispatch_plan.h"
#include "tools/dispatcher.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strovan::tools {
namespace {

NodeLoad Known(double mean, double deviation = 0, int queued = 0) {
  NodeLoad load;
  load.figuresKnown = true;
  load.meanSeconds = mean;
  load.deviationSeconds = deviation;
  load.queued = queued;
  load.reportedWaiting = queued;
  return load;
}

// Hands `groups` groups out one by one to the node whose expected finish is
// earliest, as the dispatcher does once every node's queue has room, and
// lets time pass as the nodes work: returns the groups each node got.
std::vector<int> Share(const std::vector<double>& means, int groups) {
  std::vector<double> busyUntil(means.size(), 0);
  std::vector<int> got(means.size(), 0);
  double now = 0;
  for (int g = 0; g < groups; ++g) {
    size_t best = 0;
    double bestFinish = 0;
    for (size_t n = 0; n < means.size(); ++n) {
      NodeLoad load = Known(means[n]);
      // What the node still has in hand, as whole queued groups and the
      // time its head has already run.
      const double left = std::max(0.0, busyUntil[n] - now);
      load.queued = static_cast<int>(std::ceil(left / means[n] - 1e-9));
      load.headElapsedSeconds = load.queued * means[n] - left;
      const double finish = ExpectedFinishSeconds(load, 0, 0);
      if (n == 0 || finish < bestFinish) {
        best = n;
        bestFinish = finish;
      }
    }
    busyUntil[best] = now + bestFinish;
    ++got[best];
    now += 0.01;
  }
  return got;
}

TEST(DispatchPlanTest, SlowNodesGetProportionallyFewerGroups) {
  struct Case {
    std::vector<double> means;
    std::vector<int> share;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, {25, 25, 25, 25}},
      {{1, 1, 1, 2}, {29, 29, 28, 14}},  // one node at half speed
      {{1, 3}, {75, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.means));
    const std::vector<int> got = Share(c.means, 100);
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_NEAR(got[n], c.share[n], 2) << "node " << n;
    }
  }
}

TEST(DispatchPlanTest, StartsFairWhileNoFigureIsKnown) {
  NodeLoad idle, busy;
  busy.queued = 1;
  busy.reportedWaiting = 1;
  // Without figures every node counts the same time per group, so the
  // one holding fewer groups finishes first.
  EXPECT_LT(ExpectedFinishSeconds(idle, 0, 0), ExpectedFinishSeconds(busy, 0, 0));
  EXPECT_EQ(ExpectedEncodeSeconds(idle, 0), 1);
  // Once the fleet's figures are known, a node without its own takes theirs.
  EXPECT_EQ(ExpectedEncodeSeconds(idle, 0.4), 0.4);
  // A node that counts more waiting groups than the dispatcher sent it is
  // as busy as it says.
  NodeLoad crowded = Known(1);
  crowded.reportedWaiting = 3;
  EXPECT_EQ(ExpectedFinishSeconds(crowded, 0, 0), 4);
  // An upload slower than the encoder is what the group waits for.
  NodeLoad slowLink = Known(1);
  slowLink.uploadSeconds = 3;
  EXPECT_EQ(ExpectedFinishSeconds(slowLink, 0, 0), 4);
}

TEST(DispatchPlanTest, DeadlinesFollowTheNodesOwnFiguresAboveAFloor) {
  struct Case {
    NodeLoad node;
    double fleet, floor, deadline;
  };
  const Case cases[] = {
      {Known(4, 0.5), 0, 10, 14},    // 3 means + 4 deviations
      {Known(0.3, 0.05), 0, 10, 10},  // a fast node: the floor
      {NodeLoad{}, 2, 5, 6},          // unknown: the fleet's mean
      {NodeLoad{}, 0, 5, 30},         // nothing known: several floors
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(GroupDeadlineSeconds(c.node, c.fleet, c.floor), c.deadline)
        << c.node.meanSeconds << " " << c.fleet;
  }
}

TEST(DispatchPlanTest, AHeadGroupFarBeyondItsTimeCountsAsStraggling) {
  NodeLoad node = Known(2, 0.5, 2);
  node.headElapsedSeconds = 1.5;
  EXPECT_DOUBLE_EQ(RemainingSeconds(node, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(RemainingSeconds(node, 0, 1), 2.5);
  node.headElapsedSeconds = 2.9;  // beyond its mean, within two deviations
  EXPECT_DOUBLE_EQ(RemainingSeconds(node, 0, 0), 0);
  node.headElapsedSeconds = 3.1;  // beyond: taken to need a whole mean more
  EXPECT_DOUBLE_EQ(RemainingSeconds(node, 0, 0), 2);
}

TEST(DispatchPlanTest, CountsTheGroupsANodeNoLongerHolds) {
  struct Case {
    int olderQueued, reported, gone;
  };
  const Case cases[] = {{2, 2, 0}, {2, 3, 0}, {2, 0, 2}, {3, 1, 2}, {0, 0, 0}, {2, -5, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(GroupsNoLongerQueued(c.olderQueued, c.reported), c.gone)
        << c.olderQueued << " " << c.reported;
  }
}

TEST(DispatchPlanTest, TakesOnlyFiguresItCanCountWith) {
  struct Case {
    std::string reply;
    bool taken;
  };
  const Case cases[] = {
      {"0.330000 0.020000 2", true},
      {"0.000000 0.000000 0", true},
      {"nan 0.02 1", false},
      {"inf 0.02 1", false},
      {"-1.0 0.02 1", false},
      {"0.3 -0.1 1", false},
      {"1e300 0 1", false},
      {"0.3 0.02 -1", false},
      {"0.3 0.02", false},
      {"", false},
  };
  for (const Case& c : cases) {
    NodeFigures figures{9, 9, 9};
    EXPECT_EQ(ReadNodeFigures(c.reply, &figures), c.taken) << c.reply;
    if (!c.taken) {
      EXPECT_EQ(figures.meanTime, 9) << "left alone: " << c.reply;
    }
  }
}

TEST(DispatchPlanTest, PercentilesByNearestRank) {
  std::vector<double> values;
  for (int i = 100; i >= 1; --i) values.push_back(i);
  EXPECT_EQ(Percentile(values, 0.5), 50);
  EXPECT_EQ(Percentile(values, 0.99), 99);
  EXPECT_EQ(Percentile(values, 1), 100);
  EXPECT_EQ(Percentile({3}, 0.99), 3);
  EXPECT_EQ(Percentile({}, 0.5), 0);
  EXPECT_EQ(Percentile({1, 2}, 0.5), 1);
}

TEST(DispatchNodeTest, ReadsANodeFromTheCommandLineOrItsOwnConfiguration) {
  DispatchNode node;
  EXPECT_TRUE(ParseDispatchNode("node1:5001:5000:5002", &node));
  EXPECT_EQ(node.host, "node1");
  EXPECT_EQ(node.dataPort, 5001);
  EXPECT_EQ(node.cmdPort, 5000);
  EXPECT_EQ(node.queryPort, 5002);
  for (const char* bad : {"node1:5001:5000", "node1:5001:5000:0", ":1:2:3", "node1:a:2:3",
                          "node1:1:2:70000", ""}) {
    EXPECT_FALSE(ParseDispatchNode(bad, &node)) << bad;
  }
  std::string error;
  ASSERT_TRUE(DispatchNodeFromConf(
      "cc 1\nvs 2\nvp 3\nnode7 6000 6001 6002\ndec 1 2\nmux 3 4\n", &node, &error));
  EXPECT_EQ(node.host, "node7");
  EXPECT_EQ(node.cmdPort, 6000);
  EXPECT_EQ(node.dataPort, 6001);
  EXPECT_EQ(node.queryPort, 6002);
  EXPECT_FALSE(DispatchNodeFromConf("cc 1\nvs 2\nvp 3\nnode7 6000 6001\n", &node, &error));
  EXPECT_NE(error.find("fourth record"), std::string::npos) << error;
}

}  // namespace
}  // namespace strovan::tools
