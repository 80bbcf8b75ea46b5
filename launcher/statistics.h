// Encoding-time statistics: how long each group's encoder run takes, as a
// running mean and a running mean absolute deviation.
#pragma once

#include <atomic>
#include <cstdint>

namespace strovan {

// A point in time as whole seconds and a millisecond count (0 to 999). The
// stamps are read from a monotonic clock: they only ever feed a duration, so
// a step of the wall clock cannot make one negative or absurd.
struct TimeStamp {
  std::int64_t seconds = 0;
  int millis = 0;
};

// The stamps of the group being encoded, written and read by the encoder
// worker only: t4 when the group's last V plane has been found, just before
// the encoder starts; t5 as soon as the encoder has ended.
extern TimeStamp t4;
extern TimeStamp t5;

// The mean encoding time and the mean absolute deviation, in seconds, over
// every group measured since start-up; both 0 before the first. The worker
// is the only writer; the query thread reads each value whole, without a
// lock, and may see one from a later update than the other.
extern std::atomic<float> avr;
extern std::atomic<float> var;

// Stores the current time into *stamp.
void TakeTimeStamp(TimeStamp* stamp);

// The seconds from `from` to `to`: the difference of the whole seconds plus
// the difference of the milliseconds divided by 1000.
double Duration(const TimeStamp& from, const TimeStamp& to);

// Counts one more group, whose duration runs from t4 to t5, into avr and
// var. Its deviation is measured from avr as it stood before this group.
// Worker thread only.
void CalculateDelay();

}  // namespace strovan
