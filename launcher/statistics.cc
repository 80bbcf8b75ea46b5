#include "launcher/statistics.h"

#include <chrono>
#include <cmath>

namespace strovan {

TimeStamp t4;
TimeStamp t5;
std::atomic<float> avr{0.0f};
std::atomic<float> var{0.0f};

namespace {

// Running totals behind avr and var; the worker thread owns them.
double totalDuration = 0;
double totalDeviation = 0;
int measuredGroups = 0;

}  // namespace

void TakeTimeStamp(TimeStamp* stamp) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  stamp->seconds = millis / 1000;
  stamp->millis = static_cast<int>(millis % 1000);
}

double Duration(const TimeStamp& from, const TimeStamp& to) {
  return static_cast<double>(to.seconds - from.seconds) +
         static_cast<double>(to.millis - from.millis) / 1000;
}

void CalculateDelay() {
  const double d = Duration(t4, t5);
  totalDuration += d;
  totalDeviation += std::fabs(avr.load(std::memory_order_relaxed) - d);
  ++measuredGroups;
  avr.store(static_cast<float>(totalDuration / measuredGroups), std::memory_order_relaxed);
  var.store(static_cast<float>(totalDeviation / measuredGroups), std::memory_order_relaxed);
}

}  // namespace strovan
