#include "tools/feeder.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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

// One frame to upload, `count` times under consecutive frame numbers (more
// than once only for the repeated last frame of a clip).
struct Job {
  int buffer = -1;
  long long frame = 0;
  long long count = 0;
  int group = 0;
  bool endsGroup = false;
};

class Feeder {
 public:
  Feeder(const FeederOptions& options, FrameReader& reader)
      : options_(options), reader_(reader), format_(reader.format()) {}

  // Feeds the clip; returns the exit status after the closing report.
  int Run();

 private:
  // A node's jobs in order; at most one per frame buffer, so a ring the
  // size of the pool never overflows.
  struct NodeQueue {
    std::vector<Job> ring;
    size_t head = 0;
    size_t size = 0;
    bool closed = false;
    std::condition_variable changed;
  };

  // Reads the clip and hands its frames out; returns false on failure
  // (reported).
  bool ReadClip();
  // A free frame buffer, waiting for one; -1 once the feed has failed.
  int AcquireBuffer();
  void ReleaseBuffer(int buffer);
  void Dispatch(int buffer, long long frame, long long count);
  void CloseQueues();

  // The body of the thread that serves node `node`.
  void ServeNode(size_t node);
  // Uploads one plane as "mid<frame>.<plane>" to the node's data port, or
  // sends the group's number to its command port. False after Fail().
  bool UploadPlane(size_t node, long long frame, char plane, const char* bytes, size_t size);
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
  const VideoFormat format_;
  const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
  const Clock::time_point started_ = Clock::now();

  long long totalFrames_ = -1;  // uploads in all, repeats included, when known
  long long totalGroups_ = -1;
  long long clipFrames_ = 0;    // frames read from the clip, skipped ones excepted
  long long repeats_ = 0;

  std::mutex mu_;  // guards everything below it up to the atomics
  std::condition_variable poolChanged_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<int> freeBuffers_;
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
    freeBuffers_.push_back(buffer);
  }
  poolChanged_.notify_one();
}

void Feeder::Dispatch(int buffer, long long frame, long long count) {
  const int group = static_cast<int>(GroupOfFrame(frame, options_.N, options_.M));
  const size_t node = static_cast<size_t>(group - options_.firstGroup) % queues_.size();
  Job job{buffer, frame, count, group,
          frame + count - 1 == LastFrame(group, options_.N, options_.M)};
  std::lock_guard lock(mu_);
  NodeQueue& q = queues_[node];
  q.ring[(q.head + q.size) % q.ring.size()] = job;
  ++q.size;
  q.changed.notify_one();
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

bool Feeder::UploadPlane(size_t node, long long frame, char plane, const char* bytes,
                         size_t size) {
  const NodeAddress& address = options_.nodes[node];
  const std::string name = PlaneFileName(frame, plane);
  UniqueFd conn(ConnectPeer(address.host.c_str(), address.dataPort, options_.connectTimeoutMs));
  if (!conn) {
    Fail("cannot reach " + Describe(node, address.dataPort, "data") + ": " +
         std::strerror(errno));
    return false;
  }
  // Straight from the frame buffer: the plane is never copied.
  if (!SendBlock(conn.get(), name) || !SendAll(conn.get(), bytes, size)) {
    Fail("uploading " + name + " to " + Describe(node, address.dataPort, "data") +
         " failed: " + std::strerror(errno));
    return false;
  }
  return true;
}

bool Feeder::SendCommand(size_t node, int group) {
  const NodeAddress& address = options_.nodes[node];
  UniqueFd conn(ConnectPeer(address.host.c_str(), address.cmdPort, options_.connectTimeoutMs));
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
      q.changed.wait(lock, [&] { return q.size > 0 || q.closed || failed(); });
      if (q.size == 0) return;
      job = q.ring[q.head];
      q.head = (q.head + 1) % q.ring.size();
      --q.size;
    }
    // After a failure the remaining jobs only give their buffers back.
    bool ok = !failed();
    const char* y = buffers_[job.buffer].get();
    const char* u = y + format_.lumaBytes;
    const char* v = u + format_.chromaBytes;
    for (long long i = 0; ok && i < job.count; ++i) {
      const long long frame = job.frame + i;
      // V last: a node starts a group once its last frame's V plane exists.
      ok = UploadPlane(node, frame, 'Y', y, format_.lumaBytes) &&
           UploadPlane(node, frame, 'U', u, format_.chromaBytes) &&
           UploadPlane(node, frame, 'V', v, format_.chromaBytes);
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
  int current = AcquireBuffer();
  // Frames before the first group are read and dropped.
  for (long long skipped = 0; skipped < firstFrame; ++skipped) {
    FrameReader::Result r = reader_.ReadFrame(buffers_[current].get(), &error);
    if (r == FrameReader::Result::kFrame) continue;
    if (r == FrameReader::Result::kError) {
      Fail(error);
    } else {
      Fail("the clip has only " + std::to_string(reader_.framesRead()) + " frames; group " +
           std::to_string(options_.firstGroup) + " starts with frame " +
           std::to_string(firstFrame));
    }
    return false;
  }

  // One frame is held back until the next is read, so that the last frame
  // is known as such and can be repeated to complete its group.
  FrameReader::Result r = reader_.ReadFrame(buffers_[current].get(), &error);
  if (r != FrameReader::Result::kFrame) {
    Fail(r == FrameReader::Result::kError ? error : "the clip has no frames to send" +
                                                       (error.empty() ? "" : " (" + error + ")"));
    return false;
  }
  long long frame = firstFrame;
  for (;;) {
    int next = AcquireBuffer();
    if (next < 0) return false;
    r = reader_.ReadFrame(buffers_[next].get(), &error);
    if (r == FrameReader::Result::kFrame) {
      Dispatch(current, frame++, 1);
      current = next;
      continue;
    }
    ReleaseBuffer(next);
    if (r == FrameReader::Result::kError) {
      ReleaseBuffer(current);
      Fail(error);
      return false;
    }
    if (r == FrameReader::Result::kTruncated) Say("warning: " + error + "; that frame is dropped");
    break;
  }
  clipFrames_ = frame - firstFrame + 1;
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
  Dispatch(current, frame, 1 + repeats_);
  return true;
}

int Feeder::Run() {
  const size_t nodes = options_.nodes.size();
  // Enough frames in flight for every node to have one uploading and more
  // queued while the clip is read.
  const size_t poolSize = 3 * nodes + 2;
  buffers_.reserve(poolSize);
  for (size_t i = 0; i < poolSize; ++i) {
    buffers_.push_back(std::make_unique_for_overwrite<char[]>(format_.frameBytes));
    freeBuffers_.push_back(static_cast<int>(i));
  }
  queues_ = std::vector<NodeQueue>(nodes);
  for (NodeQueue& q : queues_) q.ring.resize(poolSize);

  const long long firstFrame = FirstFrame(options_.firstGroup, options_.N, options_.M);
  if (std::optional<long long> clip = reader_.FrameCountHint(); clip && *clip > firstFrame) {
    const long long last = *clip - 1;
    totalFrames_ = *clip - firstFrame + RepeatsToCompleteGroup(last, options_.N, options_.M);
    totalGroups_ = GroupOfFrame(last, options_.N, options_.M) - options_.firstGroup + 1;
  }

  std::string rate = format_.rateNum > 0
                         ? " at " + std::to_string(format_.rateNum) +
                               (format_.rateDen == 1 ? "" : "/" + std::to_string(format_.rateDen)) +
                               " fps"
                         : "";
  Say("sending " + (options_.input == "-" ? std::string("standard input") : options_.input) +
      " (" + std::to_string(format_.width) + "x" + std::to_string(format_.height) + rate +
      ") from group " + std::to_string(options_.firstGroup) + " in groups of N=" +
      std::to_string(options_.N) + ", M=" + std::to_string(options_.M) + " to " +
      std::to_string(nodes) + " node" + (nodes == 1 ? "" : "s"));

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

int RunFeeder(const FeederOptions& options) {
  if (options.nodes.empty()) {
    std::fprintf(stderr, "%s: no nodes given\n", kName);
    return 1;
  }
  if (!ValidGopShape(options.N, options.M)) {
    std::fprintf(stderr, "%s: N=%d and M=%d do not describe groups (N >= 1, 1 <= M <= N)\n",
                 kName, options.N, options.M);
    return 1;
  }
  UniqueFd file;
  int fd = STDIN_FILENO;
  if (options.input != "-") {
    file.reset(::open(options.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", kName, options.input.c_str(),
                   std::strerror(errno));
      return 1;
    }
    fd = file.get();
  }
  FrameReader reader(fd);
  std::string error;
  bool opened = options.rawWidth > 0 ? reader.OpenRaw(options.rawWidth, options.rawHeight, &error)
                                     : reader.OpenY4m(&error);
  if (!opened) {
    std::fprintf(stderr, "%s: %s: %s\n", kName,
                 options.input == "-" ? "standard input" : options.input.c_str(), error.c_str());
    return 1;
  }
  Feeder feeder(options, reader);
  return feeder.Run();
}

}  // namespace strovan::tools
