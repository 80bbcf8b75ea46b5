// The tasks the dispatcher's threads run: reading groups, uploading, commanding, querying.
#include "farm/node_tasks.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/pipeline_formats.h"
#include "farm/complexity.h"
#include "farm/job.h"

namespace strovan::farm {

namespace {

NodeFailure FailureOf(const LinkFailure& failure) {
  switch (failure.kind) {
    case LinkFailure::Kind::kRefused: return NodeFailure::kDead;
    case LinkFailure::Kind::kWrongRole: return NodeFailure::kMisconfigured;
    default: return NodeFailure::kUnresponsive;
  }
}

// Reads `size` bytes at `offset` of `fd`; false when they are not all there.
bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The complexity of a group read (0 when its planes cannot be read again).
double GroupComplexity(const ClipSource& clip, const GroupFrames& frames, int M) {
  const VideoFormat& format = clip.format();
  const int count = frames.count() - frames.repeats;
  const std::vector<int> chosen = ComplexityFrames(std::max(count, 1), M);
  std::vector<std::unique_ptr<std::uint8_t[]>> copies;
  std::vector<LumaPlane> luma;
  for (int i : chosen) {
    LumaPlane plane;
    plane.stride = format.width;
    plane.width = format.width;
    plane.height = format.height;
    if (const char* bytes = frames.Bytes(i)) {
      plane.data = reinterpret_cast<const std::uint8_t*>(bytes);
    } else {
      auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(format.lumaBytes);
      if (!ReadAt(clip.fd(), copy.get(), format.lumaBytes, frames.Offset(i))) return 0;
      plane.data = copy.get();
      copies.push_back(std::move(copy));
    }
    if (format.fieldOrder != FieldOrder::kProgressive) {
      // An interlaced frame is measured by its first field: its two fields
      // lie 1/50 s or so apart, and halving the frame would blend them
      // into one picture that moves less and has less detail than either
      // (the groups' figures of a fast interlaced pan then followed their
      // sizes at r = 0.06; by the field, 0.48).
      plane.stride *= 2;
      plane.height /= 2;
      plane.field = true;
    }
    luma.push_back(plane);
  }
  return MeasureComplexity(luma, std::max(count, 1), M);
}

}  // namespace

Event ReadTask(ClipSource& clip, int g, bool measure, int M) {
  Event e(Event::Kind::kGroupRead, -1, g);
  std::string error;
  const ClipSource::Result r = clip.ReadGroup(&e.frames, &e.notes, &error);
  if (r != ClipSource::Result::kGroup) {
    e.kind = Event::Kind::kInputEnded;
    e.text = r == ClipSource::Result::kError ? error : clip.endProblem();
  } else if (measure) {
    e.complexity = GroupComplexity(clip, *e.frames, M);
  }
  return e;
}

Event UploadTask(NodeLink& link, const ClipSource& clip, const UploadOrder& order,
                 const std::atomic<bool>* abort) {
  const auto began = std::chrono::steady_clock::now();
  const std::shared_ptr<GroupFrames>& frames = order.source;
  auto frameAt = [&](int i, off_t* offset) -> const char* {
    if (!frames) return order.grey;
    *offset = frames->Offset(i);
    return frames->Bytes(i);
  };
  LinkFailure failure;
  // The data service stores uploads side by side, in no set order, and the
  // node starts the group's encoder as soon as its command and last plane
  // are in. The side file, which says whose group it is, is therefore in
  // place before the first plane leaves.
  const bool ok =
      link.UploadChecked(SideFileName(order.group), order.sideFile, &failure, 0) &&
      link.UploadFrames(order.firstFrame, order.frames, clip.format(), frameAt,
                        clip.fromFile() ? clip.fd() : -1, abort, &failure) &&
      link.SendCommand(order.group, &failure);
  Event e(ok ? Event::Kind::kUploadDone : Event::Kind::kUploadFailed, order.node, order.group);
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  e.failure = FailureOf(failure);
  e.text = failure.reason;
  return e;
}

Event AskTask(NodeLink& link, int node, double askedAt, const std::string* jobText) {
  const bool prepare = jobText != nullptr;
  Event e(prepare ? Event::Kind::kPrepared : Event::Kind::kAnswered, node);
  e.seconds = askedAt;
  LinkFailure failure;
  const auto asked = std::chrono::steady_clock::now();
  bool ok = link.Query(&e.figures, &failure);
  const double roundTripMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  if (ok && prepare && e.figures.waiting > 0) {
    // Busy with another job's groups, or with those a run that ended
    // abruptly left: it is asked again later, and used once it is idle.
    failure.kind = LinkFailure::Kind::kTimedOut;
    failure.reason = "it has " + std::to_string(e.figures.waiting) + " group" +
                     (e.figures.waiting == 1 ? "" : "s") +
                     " queued that this run did not send: it serves another job, or a run "
                     "left them there (restarting it empties its queue)";
    ok = false;
  }
  if (ok && prepare) {
    const int watchMs = static_cast<int>(std::clamp(
        kRoleCheckRoundTrips * roundTripMs, double{kMinRoleCheckMs}, double{kRoleCheckMs}));
    ok = link.UploadChecked(kJobFileName, *jobText, &failure, watchMs);
  }
  if (!ok) {
    e.kind = prepare ? Event::Kind::kPrepareFailed : Event::Kind::kQueryFailed;
    e.failure = FailureOf(failure);
    e.text = failure.reason;
    if (failure.kind == LinkFailure::Kind::kWrongRole && e.figures.waiting == 0) {
      e.text += "; a node is written " + std::string(kNodeSyntax) +
                ", in the order of record 4 of its Zandry.conf";
    }
  }
  return e;
}

}  // namespace strovan::farm
