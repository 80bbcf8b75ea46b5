#include "tools/feeder.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/block.h"
#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/tcp.h"
#include "common/unique_fd.h"
#include "tools/frame_reader.h"
#include "tools/progress.h"

namespace strovan::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "vek-feeder";
constexpr auto kRedrawEvery = std::chrono::milliseconds(500);

// One frame to upload, `count` times under consecutive frame numbers of
// one group (more than once for a frame the rate plan repeats and for the
// repeated last frame of a clip).
struct Job {
  int buffer = -1;
  long long frame = 0;
  long long count = 0;
  int group = 0;
  bool endsGroup = false;
};

class Feeder {
 public:
  Feeder(const FeederOptions& options, FrameReader& reader, const RatePlan& plan)
      : options_(options),
        reader_(reader),
        fromFile_(reader.Seekable()),
        format_(reader.format()),
        plan_(plan) {}

  // Feeds the clip; returns the exit status after the closing report.
  int Run();

 private:
  // A node's jobs in order; a frame buffer may have several, one per group
  // its frames fall in.
  struct NodeQueue {
    std::deque<Job> jobs;
    bool closed = false;
    std::condition_variable changed;
    // The node's address, resolved at its first connection; only its
    // own thread uses it.
    uint32_t ip = 0;
  };

  // Reads the clip and hands its frames out; returns false on failure
  // (reported).
  bool ReadClip();
  // A free frame buffer, waiting for one; -1 once the feed has failed.
  int AcquireBuffer();
  // Gives back one use of the buffer; it is free once every job that
  // shows it has given it back.
  void ReleaseBuffer(int buffer);
  // Hands the frame in `buffer` out as frames frame .. frame + count - 1,
  // one job per group they fall in. A count of 0 frees the buffer.
  void Dispatch(int buffer, long long frame, long long count);
  void CloseQueues();

  // The body of the thread that serves node `node`.
  void ServeNode(size_t node);
  // Connects to one of the node's ports, resolving its name once.
  int ConnectNode(size_t node, int port);
  // Uploads one plane as "mid<frame>.<plane>" to the node's data port, from
  // `bytes`, or from the clip file at `offset` when `bytes` is null; or
  // sends the group's number to its command port. False after Fail().
  bool UploadPlane(size_t node, long long frame, char plane, const char* bytes, off_t offset,
                   size_t size);
  bool SendCommand(size_t node, int group);
  // "node 2 (host:port, its data port)", for messages.
  std::string Describe(size_t node, int port, const char* what) const;

  // Records the first failure; later ones are consequences of it.
  void Fail(const std::string& message);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Writes a line to standard error without garbling the progress line.
  void Say(const std::string& line);
  ProgressFigures Figures() const;
  // The body of the thread that redraws the progress line on a terminal.
  void DrawProgress();

  const FeederOptions& options_;
  FrameReader& reader_;
  // The clip is a file: its frames are sent straight from it, and a pool
  // slot holds only a frame's offset there, not the frame.
  const bool fromFile_;
  const VideoFormat format_;
  const RatePlan plan_;
  const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
  const Clock::time_point started_ = Clock::now();

  long long totalFrames_ = -1;  // uploads in all, repeats included, when known
  long long totalGroups_ = -1;
  long long clipFrames_ = 0;    // frames read from the clip, skipped ones excepted
  long long codedFrames_ = 0;   // the frames they became, by the rate plan
  long long repeats_ = 0;

  std::mutex mu_;  // guards everything below it up to the atomics
  std::condition_variable poolChanged_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<off_t> offsets_;  // each slot's frame in the clip file
  std::vector<int> freeBuffers_;
  std::vector<int> bufferUsers_;  // jobs not done with each buffer
  std::vector<NodeQueue> queues_;
  std::string failure_;
  bool done_ = false;  // tells the progress thread to end
  std::condition_variable progressWake_;

  std::atomic<bool> failed_{false};
  std::atomic<long long> framesSent_{0};
  std::atomic<long long> groupsSent_{0};
};

void Feeder::Fail(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (failed_.load(std::memory_order_relaxed)) return;
    failure_ = message;
    failed_.store(true, std::memory_order_release);
    for (NodeQueue& q : queues_) q.changed.notify_all();
  }
  poolChanged_.notify_all();
}

void Feeder::Say(const std::string& line) {
  std::lock_guard lock(mu_);
  // On a terminal the progress line is cleared first and redrawn later.
  std::fprintf(stderr, "%s%s: %s\n", terminal_ ? "\r\033[K" : "", kName, line.c_str());
}

ProgressFigures Feeder::Figures() const {
  ProgressFigures f;
  f.frames = framesSent_.load(std::memory_order_relaxed);
  f.groups = groupsSent_.load(std::memory_order_relaxed);
  f.totalFrames = totalFrames_;
  f.totalGroups = totalGroups_;
  f.elapsedSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
  return f;
}

void Feeder::DrawProgress() {
  std::unique_lock lock(mu_);
  while (!done_) {
    std::fprintf(stderr, "\r%s\033[K", FormatProgress(Figures()).c_str());
    std::fflush(stderr);
    progressWake_.wait_for(lock, kRedrawEvery);
  }
}

int Feeder::AcquireBuffer() {
  std::unique_lock lock(mu_);
  poolChanged_.wait(lock, [&] { return !freeBuffers_.empty() || failed(); });
  if (failed()) return -1;
  int buffer = freeBuffers_.back();
  freeBuffers_.pop_back();
  return buffer;
}

void Feeder::ReleaseBuffer(int buffer) {
  {
    std::lock_guard lock(mu_);
    if (--bufferUsers_[buffer] > 0) return;
    freeBuffers_.push_back(buffer);
  }
  poolChanged_.notify_one();
}

void Feeder::Dispatch(int buffer, long long frame, long long count) {
  std::vector<Job> jobs;
  while (count > 0) {
    const int group = static_cast<int>(GroupOfFrame(frame, options_.N, options_.M));
    const long long last = LastFrame(group, options_.N, options_.M);
    const long long n = std::min(count, last - frame + 1);
    jobs.push_back({buffer, frame, n, group, frame + n - 1 == last});
    frame += n;
    count -= n;
  }
  {
    std::lock_guard lock(mu_);
    bufferUsers_[buffer] = static_cast<int>(jobs.size());
    for (const Job& job : jobs) {
      const size_t node = static_cast<size_t>(job.group - options_.firstGroup) % queues_.size();
      queues_[node].jobs.push_back(job);
      queues_[node].changed.notify_one();
    }
  }
  if (jobs.empty()) {
    std::lock_guard lock(mu_);
    freeBuffers_.push_back(buffer);
    poolChanged_.notify_one();
  }
}

void Feeder::CloseQueues() {
  std::lock_guard lock(mu_);
  for (NodeQueue& q : queues_) {
    q.closed = true;
    q.changed.notify_one();
  }
}

std::string Feeder::Describe(size_t node, int port, const char* what) const {
  return "node " + std::to_string(node + 1) + " (" + options_.nodes[node].host + ":" +
         std::to_string(port) + ", its " + what + " port)";
}

int Feeder::ConnectNode(size_t node, int port) {
  uint32_t& ip = queues_[node].ip;
  if (ip == 0 && !ResolvePeer(options_.nodes[node].host.c_str(), &ip)) {
    errno = EHOSTUNREACH;
    return -1;
  }
  return ConnectAddress(ip, port, options_.connectTimeoutMs);
}

bool Feeder::UploadPlane(size_t node, long long frame, char plane, const char* bytes,
                         off_t offset, size_t size) {
  const NodeAddress& address = options_.nodes[node];
  const std::string name = PlaneFileName(frame, plane);
  UniqueFd conn(ConnectNode(node, address.dataPort));
  if (!conn) {
    Fail("cannot reach " + Describe(node, address.dataPort, "data") + ": " +
         std::strerror(errno));
    return false;
  }
  // Straight from the frame buffer or the clip file: the plane is never
  // copied.
  if (!SendBlock(conn.get(), name) ||
      !(bytes ? SendAll(conn.get(), bytes, size)
              : SendFileRange(conn.get(), reader_.fd(), offset, size))) {
    Fail("uploading " + name + " to " + Describe(node, address.dataPort, "data") +
         " failed: " + std::strerror(errno));
    return false;
  }
  return true;
}

bool Feeder::SendCommand(size_t node, int group) {
  const NodeAddress& address = options_.nodes[node];
  UniqueFd conn(ConnectNode(node, address.cmdPort));
  if (!conn) {
    Fail("cannot reach " + Describe(node, address.cmdPort, "command") + ": " +
         std::strerror(errno));
    return false;
  }
  if (!SendBlock(conn.get(), std::to_string(group))) {
    Fail("sending group " + std::to_string(group) + " to " +
         Describe(node, address.cmdPort, "command") + " failed: " + std::strerror(errno));
    return false;
  }
  return true;
}

void Feeder::ServeNode(size_t node) {
  NodeQueue& q = queues_[node];
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      q.changed.wait(lock, [&] { return !q.jobs.empty() || q.closed || failed(); });
      if (q.jobs.empty()) return;
      job = q.jobs.front();
      q.jobs.pop_front();
    }
    // After a failure the remaining jobs only give their buffers back.
    bool ok = !failed();
    const char* y = fromFile_ ? nullptr : buffers_[job.buffer].get();
    const char* u = y ? y + format_.lumaBytes : nullptr;
    const char* v = u ? u + format_.chromaBytes : nullptr;
    const off_t yAt = fromFile_ ? offsets_[job.buffer] : 0;
    const off_t uAt = yAt + static_cast<off_t>(format_.lumaBytes);
    const off_t vAt = uAt + static_cast<off_t>(format_.chromaBytes);
    for (long long i = 0; ok && i < job.count; ++i) {
      const long long frame = job.frame + i;
      // V last: a node starts a group once its last frame's V plane exists.
      ok = UploadPlane(node, frame, 'Y', y, yAt, format_.lumaBytes) &&
           UploadPlane(node, frame, 'U', u, uAt, format_.chromaBytes) &&
           UploadPlane(node, frame, 'V', v, vAt, format_.chromaBytes);
      if (ok) framesSent_.fetch_add(1, std::memory_order_relaxed);
    }
    ReleaseBuffer(job.buffer);
    if (ok && job.endsGroup && SendCommand(node, job.group)) {
      groupsSent_.fetch_add(1, std::memory_order_relaxed);
      if (!terminal_) Say(FormatProgress(Figures()));
    }
  }
}

bool Feeder::ReadClip() {
  const long long firstFrame = FirstFrame(options_.firstGroup, options_.N, options_.M);
  std::string error;
  // Clip frame `source` shows as coded frames [begin, end) of the plan,
  // those before the first group left out.
  long long source = 0;
  long long skipped = 0;  // clip frames wholly before the first group
  auto range = [&](long long s, long long* begin, long long* end) {
    *begin = std::max<long long>(firstFrame, FirstCodedFrame(s, plan_));
    *end = std::max<long long>(firstFrame, FirstCodedFrame(s + 1, plan_));
  };
  // One frame that is sent is held back until the next one is read, so
  // that the last frame is known as such and can be repeated to complete
  // its group.
  int current = -1;
  long long begin = 0, end = 0;
  for (;;) {
    int next = AcquireBuffer();
    if (next < 0) {
      if (current >= 0) ReleaseBuffer(current);
      return false;
    }
    FrameReader::Result r = fromFile_ ? reader_.SkipFrame(&offsets_[next], &error)
                                      : reader_.ReadFrame(buffers_[next].get(), &error);
    if (r != FrameReader::Result::kFrame) {
      ReleaseBuffer(next);
      if (r == FrameReader::Result::kError) {
        if (current >= 0) ReleaseBuffer(current);
        Fail(error);
        return false;
      }
      if (r == FrameReader::Result::kTruncated) {
        Say("warning: " + error + "; that frame is dropped");
      }
      break;
    }
    long long nextBegin = 0, nextEnd = 0;
    if (FirstCodedFrame(source + 1, plan_) <= firstFrame) ++skipped;
    range(source++, &nextBegin, &nextEnd);
    if (nextBegin == nextEnd) {
      // Before the first group, or dropped by the rate plan.
      ReleaseBuffer(next);
      continue;
    }
    if (current >= 0) Dispatch(current, begin, end - begin);
    current = next;
    begin = nextBegin;
    end = nextEnd;
  }
  if (current < 0) {
    if (FirstCodedFrame(reader_.framesRead(), plan_) <= firstFrame && firstFrame > 0) {
      Fail("the clip has only " + std::to_string(reader_.framesRead()) + " frames (" +
           std::to_string(FirstCodedFrame(reader_.framesRead(), plan_)) +
           " coded frames); group " + std::to_string(options_.firstGroup) +
           " starts with frame " + std::to_string(firstFrame));
    } else {
      Fail("the clip has no frames to send" + (error.empty() ? "" : " (" + error + ")"));
    }
    return false;
  }
  clipFrames_ = reader_.framesRead() - skipped;
  codedFrames_ = end - firstFrame;
  const long long frame = end - 1;
  repeats_ = RepeatsToCompleteGroup(frame, options_.N, options_.M);
  if (repeats_ > 0) {
    const int group = static_cast<int>(GroupOfFrame(frame, options_.N, options_.M));
    Say("the clip ends with frame " + std::to_string(frame) + ", inside group " +
        std::to_string(group) + " (frames " +
        std::to_string(FirstFrame(group, options_.N, options_.M)) + "-" +
        std::to_string(LastFrame(group, options_.N, options_.M)) + "); repeating its last frame " +
        std::to_string(repeats_) + " time" + (repeats_ == 1 ? "" : "s") +
        " to complete the group");
  }
  Dispatch(current, begin, end - begin + repeats_);
  return true;
}

int Feeder::Run() {
  const size_t nodes = options_.nodes.size();
  // Enough frames in flight for every node to have one uploading and more
  // queued while the clip is read.
  const size_t poolSize = 3 * nodes + 2;
  buffers_.reserve(poolSize);
  for (size_t i = 0; i < poolSize; ++i) {
    if (!fromFile_) buffers_.push_back(std::make_unique_for_overwrite<char[]>(format_.frameBytes));
    freeBuffers_.push_back(static_cast<int>(i));
  }
  offsets_.assign(poolSize, 0);
  bufferUsers_.assign(poolSize, 0);
  queues_ = std::vector<NodeQueue>(nodes);

  const long long firstFrame = FirstFrame(options_.firstGroup, options_.N, options_.M);
  if (std::optional<long long> clip = reader_.FrameCountHint();
      clip && FirstCodedFrame(*clip, plan_) > firstFrame) {
    const long long last = FirstCodedFrame(*clip, plan_) - 1;
    totalFrames_ = last + 1 - firstFrame + RepeatsToCompleteGroup(last, options_.N, options_.M);
    totalGroups_ = GroupOfFrame(last, options_.N, options_.M) - options_.firstGroup + 1;
  }

  std::string rate = format_.rateNum > 0
                         ? " at " + RateText(format_.rateNum, format_.rateDen) + " fps"
                         : "";
  if (format_.fieldOrder != FieldOrder::kProgressive) {
    rate += std::string(", interlaced ") + FieldOrderName(format_.fieldOrder);
  }
  Say("sending " + (options_.input == "-" ? std::string("standard input") : options_.input) +
      " (" + std::to_string(format_.width) + "x" + std::to_string(format_.height) + rate +
      ") from group " + std::to_string(options_.firstGroup) + " in groups of N=" +
      std::to_string(options_.N) + ", M=" + std::to_string(options_.M) + " to " +
      std::to_string(nodes) + " node" + (nodes == 1 ? "" : "s"));
  if (std::string note = DescribeRatePlan(plan_); !note.empty()) Say(note);

  std::vector<std::thread> threads;
  for (size_t node = 0; node < nodes; ++node) threads.emplace_back([this, node] { ServeNode(node); });
  std::thread progress;
  if (terminal_) progress = std::thread([this] { DrawProgress(); });

  ReadClip();
  CloseQueues();
  for (std::thread& t : threads) t.join();
  if (progress.joinable()) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    progressWake_.notify_one();
    progress.join();
    std::fprintf(stderr, "\r%s\033[K\n", FormatProgress(Figures()).c_str());
  }

  if (failed()) {
    std::fprintf(stderr, "%s: %s\n", kName, failure_.c_str());
    return 1;
  }
  const ProgressFigures f = Figures();
  const long long g0 = options_.firstGroup, gn = g0 + f.groups - 1;
  std::string what = std::to_string(clipFrames_) + (clipFrames_ == 1 ? " frame" : " frames");
  if (codedFrames_ != clipFrames_) what += " as " + std::to_string(codedFrames_) + " coded frames";
  if (repeats_ > 0) {
    what += " and " + std::to_string(repeats_) + (repeats_ == 1 ? " repeat" : " repeats") +
            " of the last frame";
  }
  what += gn == g0 ? " as group " + std::to_string(g0)
                   : " as groups " + std::to_string(g0) + "-" + std::to_string(gn);
  std::fprintf(stderr, "%s: sent %s to %zu node%s in %.2f s, %.1f fps\n", kName, what.c_str(),
               nodes, nodes == 1 ? "" : "s", f.elapsedSeconds,
               f.elapsedSeconds > 0 ? f.frames / f.elapsedSeconds : 0.0);
  return 0;
}

}  // namespace

namespace {

const char* FieldOrderTag(FieldOrder order) {
  switch (order) {
    case FieldOrder::kTopFirst: return "t";
    case FieldOrder::kBottomFirst: return "b";
    default: return "p";
  }
}

// Reads the clip to its end and prints the plan line; returns the exit
// status.
int PrintPlan(FrameReader& reader, const RatePlan& plan, const std::string& inputName) {
  const VideoFormat& f = reader.format();
  auto buffer = std::make_unique_for_overwrite<char[]>(f.frameBytes);
  std::string error;
  FrameReader::Result r;
  while ((r = reader.ReadFrame(buffer.get(), &error)) == FrameReader::Result::kFrame) {
  }
  if (r == FrameReader::Result::kError) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, inputName.c_str(), error.c_str());
    return 1;
  }
  static constexpr const char* kMappings[] = {"exact", "relabelled", "repeated", "decimated",
                                              "resampled"};
  const long long frames = reader.framesRead();
  std::printf(
      "width=%d height=%d source_rate=%s coded_rate=%s rate_code=%d mapping=%s repeat=%d "
      "decimate=%d sar=%d:%d aspect_code=%d field_order=%s frames=%lld coded_frames=%lld "
      "note=%s\n",
      f.width, f.height, RateText(plan.sourceNum, plan.sourceDen).c_str(),
      RateText(plan.coded.num, plan.coded.den).c_str(), plan.coded.code,
      kMappings[static_cast<int>(plan.mapping)], plan.repeat, plan.decimate, f.sarNum, f.sarDen,
      ClosestAspectCode(f.width, f.height, f.sarNum, f.sarDen),
      f.fieldOrder == FieldOrder::kProgressive ? "progressive"
      : f.fieldOrder == FieldOrder::kTopFirst  ? "tff"
                                               : "bff",
      frames, static_cast<long long>(FirstCodedFrame(frames, plan)),
      DescribeRatePlan(plan).c_str());
  return 0;
}

// Writes the clip's frames as the plan codes them to a YUV4MPEG2 file;
// returns the exit status.
int WriteCodedFrames(FrameReader& reader, const RatePlan& plan, const std::string& inputName,
                     const std::string& path) {
  const VideoFormat& f = reader.format();
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", kName, path.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string header = "YUV4MPEG2 W" + std::to_string(f.width) + " H" +
                             std::to_string(f.height) + " F" + std::to_string(plan.coded.num) +
                             ":" + std::to_string(plan.coded.den) + " I" +
                             FieldOrderTag(f.fieldOrder) + " A" + std::to_string(f.sarNum) + ":" +
                             std::to_string(f.sarDen) + " C420jpeg\n";
  const std::string frameLine = "FRAME\n";
  bool written = WriteAll(out.get(), header.data(), header.size());
  auto buffer = std::make_unique_for_overwrite<char[]>(f.frameBytes);
  std::string error;
  FrameReader::Result r;
  for (long long s = 0;
       written && (r = reader.ReadFrame(buffer.get(), &error)) == FrameReader::Result::kFrame;
       ++s) {
    for (long long n = FirstCodedFrame(s + 1, plan) - FirstCodedFrame(s, plan); written && n > 0;
         --n) {
      written = WriteAll(out.get(), frameLine.data(), frameLine.size()) &&
                WriteAll(out.get(), buffer.get(), f.frameBytes);
    }
  }
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kName, path.c_str(), std::strerror(errno));
    return 1;
  }
  if (r == FrameReader::Result::kError) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, inputName.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunFeeder(const FeederOptions& options) {
  const bool feeding = !options.planOnly && options.convertTo.empty();
  if (feeding && options.nodes.empty()) {
    std::fprintf(stderr, "%s: no nodes given\n", kName);
    return 1;
  }
  if (!ValidGopShape(options.N, options.M)) {
    std::fprintf(stderr, "%s: N=%d and M=%d do not describe groups (N >= 1, 1 <= M <= N)\n",
                 kName, options.N, options.M);
    return 1;
  }
  Clip clip;
  std::string error;
  if (!OpenClip(options.input, options.rawWidth, options.rawHeight, &clip, &error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return 1;
  }
  FrameReader& reader = *clip.reader;
  const RatePlan& plan = clip.plan;
  const std::string& inputName = clip.name;
  if (options.planOnly) return PrintPlan(reader, plan, inputName);
  if (!options.convertTo.empty()) {
    return WriteCodedFrames(reader, plan, inputName, options.convertTo);
  }
  Feeder feeder(options, reader, plan);
  return feeder.Run();
}

}  // namespace strovan::tools
