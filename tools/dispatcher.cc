#include "tools/dispatcher.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/block.h"
#include "common/io.h"
#include "common/pipeline_formats.h"
#include "common/tcp.h"
#include "common/unique_fd.h"
#include "tools/command_line.h"
#include "tools/delivery_server.h"
#include "tools/dispatch_plan.h"
#include "tools/frame_reader.h"
#include "tools/progress.h"
#include "tools/stream_assembler.h"

namespace strovan::tools {

bool ParseDispatchNode(std::string_view text, DispatchNode* out) {
  // host:data:cmd:query; the host may itself hold colons only if it is a
  // name, so the ports are taken from the right.
  size_t third = text.rfind(':');
  if (third == std::string_view::npos || third == 0) return false;
  NodeAddress address;
  if (!ParseNodeAddress(text.substr(0, third), &address)) return false;
  int query = 0;
  if (!ParseInt(text.substr(third + 1), 1, 65535, &query)) return false;
  out->host = address.host;
  out->dataPort = address.dataPort;
  out->cmdPort = address.cmdPort;
  out->queryPort = query;
  return true;
}

bool DispatchNodeFromConf(std::string_view text, DispatchNode* out, std::string* error) {
  NetConfig config;
  if (ParseNetConfig(text, &config) < 4) {
    *error = "its fourth record (the node: host, command, data and query port) is not whole";
    return false;
  }
  out->host = config.strovanHostName;
  out->cmdPort = PortOf(config.strovanCmdPort);
  out->dataPort = PortOf(config.strovanDataPort);
  out->queryPort = PortOf(config.strovanQueryPort);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kName = "vek-dispatch";
// A group whose encoder failed on this many nodes is given up: the fault
// lies with the group, not with the nodes.
constexpr int kMaxEmptyDeliveries = 3;
// How often the dispatcher looks at its deadlines and redraws progress.
constexpr int kTickMs = 100;
constexpr auto kRedrawEvery = std::chrono::milliseconds(500);
// A delivery larger than this is refused: an encoded group of the largest
// Main-profile picture at its highest bit rate is a few megabytes.
constexpr size_t kMaxDeliveryBytes = size_t{256} << 20;
// An idle node gets a copy of a group queued elsewhere when that group's
// node is expected to need this many times longer than the idle node.
constexpr double kStragglerMargin = 1.2;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Clock::duration DurationOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int MillisOf(double seconds) { return static_cast<int>(std::clamp(seconds * 1000, 1.0, 3600e3)); }

// The bytes of raw frames held, with a limit that the reader waits on.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // Waits until `bytes` fit beside what is held, or nothing is held (one
  // group always may be), and takes them. False once cancelled.
  bool Acquire(size_t bytes) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + bytes <= limit_; });
    if (cancelled_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void Release(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      held_ -= std::min(bytes, held_);
    }
    changed_.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  size_t peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

  // A frame buffer of `size` bytes: one given back before, else a new one.
  // Reusing buffers spares the kernel from mapping and zeroing fresh pages
  // for every frame read, which costs more than the read itself.
  std::unique_ptr<char[]> TakeBuffer(size_t size) {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        std::unique_ptr<char[]> buffer = std::move(spare_.back());
        spare_.pop_back();
        spareBytes_ -= size;
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<char[]>(size);
  }
  // Keeps a buffer of `size` bytes for reuse while the spare ones and the
  // held bytes stay within the limit; frees it otherwise.
  void GiveBuffer(std::unique_ptr<char[]> buffer, size_t size) {
    std::lock_guard lock(mu_);
    if (held_ + spareBytes_ + size <= limit_) {
      spare_.push_back(std::move(buffer));
      spareBytes_ += size;
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  const size_t limit_;
  size_t held_ = 0;
  size_t peak_ = 0;
  bool cancelled_ = false;
  std::vector<std::unique_ptr<char[]>> spare_;  // every one of the same size
  size_t spareBytes_ = 0;
};

// The raw frames of one group, as read: each clip frame once, and for each
// of the group's coded frames the clip frame it shows. From a pipe the
// frames are held in buffers; from a file only their places in it, and
// they are sent straight from the file.
struct GroupFrames {
  GroupFrames(MemoryBudget& budget, size_t reserved, size_t frameBytes)
      : budget(budget), reserved(reserved), frameBytes(frameBytes) {}
  ~GroupFrames() {
    budget.Release(reserved);
    for (auto& buffer : unique) budget.GiveBuffer(std::move(buffer), frameBytes);
  }
  GroupFrames(const GroupFrames&) = delete;
  GroupFrames& operator=(const GroupFrames&) = delete;

  MemoryBudget& budget;
  size_t reserved;
  const size_t frameBytes;
  std::vector<std::unique_ptr<char[]>> unique;
  std::vector<off_t> offsets;  // in place of `unique` for a file
  std::vector<int> index;       // into `unique` or `offsets`
  long long lastSource = -1;  // the clip frame taken last
};

// A group read and not yet written or given up.
struct Group {
  std::shared_ptr<const GroupFrames> frames;  // released once delivered
  Clock::time_point lastFrameRead;
  bool delivered = false;
  int sends = 0;
  int emptyDeliveries = 0;
};

// A group handed to a node's uploader; a cleanup job uploads grey planes
// under the group's names, so that the node encodes them and removes the
// planes a failed run left there.
struct Job {
  int group = 0;
  std::shared_ptr<const GroupFrames> frames;
  bool cleanup = false;
};

// A group whose command went to the node and that it has not delivered.
struct Sent {
  int group = 0;
  Clock::time_point at;
  bool cleanup = false;
};

enum class Failure {
  kUnresponsive,  // timed out: the node may come back with its queue
  kDead,          // refused: no process listens, its queue is gone
  kFailing,       // its encoder fails
};

struct Node {
  DispatchNode address;
  std::string name;  // "node 2 (host:dataport)"
  in_addr_t ip = 0;  // resolved once, to tell which node delivered
  // The address its uploads, commands and queries go to: resolved at the
  // first connection and again after a failed one, as a node that comes
  // back may have moved.
  std::atomic<uint32_t> connectIp{0};

  bool up = true;
  bool failing = false;  // delivered a failed group; on probation once back
  Clock::time_point retryAt;
  double backoff = 0;
  std::atomic<bool> abort{false};  // the uploader gives up its group
  std::string lastFailure;

  std::deque<Job> jobs;
  std::optional<Job> uploading;
  std::deque<Sent> queue;
  Clock::time_point headStart;
  std::optional<int> shortfallHead;  // a reply counted fewer groups; the head then

  NodeFigures figures;
  bool figuresKnown = false;  // it delivered a group in this run
  double uploadSeconds = 0;
  Clock::time_point nextQuery;

  std::set<int> leftovers;  // groups whose planes may lie in its working directory
  int encoded = 0;
  int failures = 0;
  int duplicates = 0;
  int cleared = 0;
};

class Dispatcher {
 public:
  Dispatcher(const DispatchOptions& options, FrameReader& reader, const RatePlan& plan,
             int outputFd)
      : options_(options),
        reader_(reader),
        fromFile_(reader.Seekable()),
        format_(reader.format()),
        plan_(plan),
        budget_(options.memoryBytes),
        assembler_(options.firstGroup, -1,
                   [outputFd](std::string_view bytes) {
                     return WriteAll(outputFd, bytes.data(), bytes.size());
                   }),
        server_(kMaxDeliveryBytes),
        nextRead_(options.firstGroup) {}

  // False after reporting.
  bool Open();
  // Runs the farm; returns the exit status.
  int Run();

 private:
  // ---- reading (the reader thread) ----
  void ReadInput();
  // Waits until group g may be read (read-ahead, held groups, memory) and
  // starts it. False once the run stops.
  bool StartGroup(int g, std::shared_ptr<GroupFrames>* frames);
  // Adds clip frame `source` as the group's next coded frame. From a file,
  // its `offset` there. Else it was read into `frame`: the buffer moves into
  // the group, or is copied when `share` says that the frame shows in a
  // later group too.
  void AddFrame(GroupFrames& frames, std::unique_ptr<char[]>& frame, off_t offset, bool share,
                long long source);
  void FinishGroup(int g, std::shared_ptr<GroupFrames> frames, Clock::time_point lastRead);
  int FramesIn(int g) const {
    return static_cast<int>(LastFrame(g, options_.N, options_.M) -
                            FirstFrame(g, options_.N, options_.M) + 1);
  }

  // ---- a node's uploader and its watcher (a thread each) ----
  void ServeNode(size_t n);
  // Uploads the planes of every frame of the job's group. False with
  // *error set; *refused when the port refused the connection.
  bool UploadGroup(size_t n, const Job& job, std::string* error, bool* refused);
  // Sends `size` bytes from `bytes`, or from the input file at `offset`
  // when `bytes` is null.
  bool UploadPlane(size_t n, long long frame, char plane, const char* bytes, off_t offset,
                   size_t size, std::string* error, bool* refused);
  bool SendCommand(size_t n, int group, std::string* error, bool* refused);
  // Connects to one of node n's ports; as ConnectPeer.
  int ConnectNode(size_t n, int port, int timeoutMs);
  void WatchNode(size_t n);
  // One query; false with *error set, *refused when the port refused.
  bool QueryFigures(size_t n, NodeFigures* figures, std::string* error, bool* refused);

  // ---- the shared state; every function below holds mu_ ----
  void Assign();
  void NodeFailed(size_t n, const std::string& reason, Failure kind);
  void NodeAnswered(size_t n, const NodeFigures& figures, Clock::time_point asked);
  void OnArrival(Arrival& a);
  void OnDelivery(Arrival& a);
  // The node that delivered group g from `ip`, or -1 when none holds it;
  // *entry gets its place in that node's queue.
  int Attribute(int g, in_addr_t ip, size_t* entry) const;
  void Supervise(Clock::time_point now);
  void SendStragglers();
  void ScheduleCleanups();
  void GiveUp(int g);
  void GiveUpAll(const std::string& why);
  bool Live(int g) const;
  bool HoldsGroup(const Node& node, int g) const;
  int Load(const Node& node) const;
  int Depth(const Node& node) const { return node.failing ? 1 : options_.queueDepth; }
  NodeLoad LoadOf(const Node& node, Clock::time_point now) const;
  double FleetMean() const;
  // The groups the node holds that are not yet delivered, in order.
  std::vector<int> GroupsOf(const Node& node) const;
  bool AllWritten() const;
  bool Drained() const;
  void OnWritten(int g, size_t bytes);

  // Writes a line to standard error without garbling the progress line.
  void Say(const std::string& line);
  ProgressFigures Figures() const;
  void DrawProgress(bool force);
  int Report(bool signalled);

  const DispatchOptions& options_;
  FrameReader& reader_;
  // The input is a file: frames are sent from it, not held.
  const bool fromFile_;
  const VideoFormat format_;
  const RatePlan plan_;
  const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
  const Clock::time_point started_ = Clock::now();
  MemoryBudget budget_;
  std::unique_ptr<char[]> grey_;  // the planes of a cleanup job

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  StreamAssembler assembler_;
  DeliveryServer server_;
  UniqueFd signals_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<int, Group> groups_;
  int nextRead_;                // the group after the last one read
  int lastGroup_ = -1;          // the clip's last group, once read
  long long totalGroups_ = -1;  // from the file's size, when known
  bool inputDone_ = false;
  std::string inputError_;
  std::atomic<bool> readerFinished_{false};
  bool stop_ = false;
  bool draining_ = false;
  Clock::time_point drainUntil_;
  std::optional<Clock::time_point> noneUpSince_;
  std::vector<int> givenUp_;
  std::string givenUpWhy_;
  bool givenUpRest_ = false;  // the groups after the last read were given up too
  std::vector<double> latencies_;
  long long framesWritten_ = 0;
  int resent_ = 0;
  int duplicates_ = 0;
  int stragglers_ = 0;
  int refused_ = 0;
  int acknowledged_ = 0;
  bool writeFailed_ = false;
  Clock::time_point lastDraw_;
};

// ---------------------------------------------------------------------------
// Reading

bool Dispatcher::StartGroup(int g, std::shared_ptr<GroupFrames>* frames) {
  const size_t reserve =
      fromFile_ ? 0 : static_cast<size_t>(FramesIn(g)) * format_.frameBytes;
  {
    std::unique_lock lock(mu_);
    // Read only as fast as the nodes take groups: a few groups ready and
    // not yet handed out, and no more held behind a missing one than
    // allowed.
    const size_t readAhead = std::max<size_t>(2, nodes_.size());
    changed_.wait(lock, [&] {
      if (stop_) return true;
      size_t waiting = 0;
      for (const auto& [group, state] : groups_) waiting += state.sends == 0 ? 1 : 0;
      return waiting < readAhead &&
             static_cast<long long>(g) - assembler_.nextGroup() < options_.maxHeldGroups;
    });
    if (stop_) return false;
  }
  if (!budget_.Acquire(reserve)) return false;
  *frames = std::make_shared<GroupFrames>(budget_, reserve, format_.frameBytes);
  (*frames)->index.reserve(static_cast<size_t>(FramesIn(g)));
  return true;
}

void Dispatcher::AddFrame(GroupFrames& frames, std::unique_ptr<char[]>& frame, off_t offset,
                          bool share, long long source) {
  if (fromFile_) {
    if (frames.lastSource != source || frames.offsets.empty()) {
      frames.offsets.push_back(offset);
      frames.lastSource = source;
    }
    frames.index.push_back(static_cast<int>(frames.offsets.size()) - 1);
    return;
  }
  if (frames.lastSource != source || frames.unique.empty()) {
    if (share) {
      auto copy = budget_.TakeBuffer(format_.frameBytes);
      std::memcpy(copy.get(), frame.get(), format_.frameBytes);
      frames.unique.push_back(std::move(copy));
    } else {
      frames.unique.push_back(std::move(frame));
    }
    frames.lastSource = source;
  }
  frames.index.push_back(static_cast<int>(frames.unique.size()) - 1);
}

void Dispatcher::FinishGroup(int g, std::shared_ptr<GroupFrames> frames,
                             Clock::time_point lastRead) {
  // Give back what a repeated frame did not need.
  const size_t used = frames->unique.size() * format_.frameBytes;  // none from a file
  if (used < frames->reserved) {
    budget_.Release(frames->reserved - used);
    frames->reserved = used;
  }
  std::lock_guard lock(mu_);
  Group& group = groups_[g];
  group.frames = std::move(frames);
  group.lastFrameRead = lastRead;
  nextRead_ = g + 1;
  Assign();
}

void Dispatcher::ReadInput() {
  const int N = options_.N, M = options_.M;
  const long long firstFrame = FirstFrame(options_.firstGroup, N, M);
  std::unique_ptr<char[]> frame;
  std::shared_ptr<GroupFrames> current;
  int currentGroup = -1;
  long long lastCoded = -1;
  long long source = 0;
  std::string error;
  bool stopped = false;
  for (;;) {
    // Frames are read straight into the buffer that a group keeps, or
    // only passed by in a file.
    off_t offset = -1;
    if (!fromFile_ && !frame) frame = budget_.TakeBuffer(format_.frameBytes);
    FrameReader::Result r = fromFile_ ? reader_.SkipFrame(&offset, &error)
                                      : reader_.ReadFrame(frame.get(), &error);
    if (r != FrameReader::Result::kFrame) {
      if (r == FrameReader::Result::kTruncated)
        Say("warning: " + error + "; that frame is dropped");
      if (r == FrameReader::Result::kError) {
        std::lock_guard lock(mu_);
        inputError_ = error;
      }
      break;
    }
    const Clock::time_point now = Clock::now();
    const long long begin = std::max<long long>(firstFrame, FirstCodedFrame(source, plan_));
    const long long end = std::max<long long>(firstFrame, FirstCodedFrame(source + 1, plan_));
    for (long long f = begin; f < end && !stopped; ++f) {
      const bool share = GroupOfFrame(f, N, M) != GroupOfFrame(end - 1, N, M);
      const int g = static_cast<int>(GroupOfFrame(f, N, M));
      if (!current) {
        if (!StartGroup(g, &current)) {
          stopped = true;
          break;
        }
        currentGroup = g;
      }
      AddFrame(*current, frame, offset, share, source);
      lastCoded = f;
      if (f == LastFrame(g, N, M)) {
        FinishGroup(g, std::move(current), now);
        current.reset();
      }
    }
    ++source;
    if (stopped) break;
  }
  if (!stopped && current) {
    // The clip ends inside a group: its last frame completes it.
    const long long repeats = RepeatsToCompleteGroup(lastCoded, N, M);
    Say("the clip ends with frame " + std::to_string(lastCoded) + ", inside group " +
        std::to_string(currentGroup) + " (frames " +
        std::to_string(FirstFrame(currentGroup, N, M)) + "-" +
        std::to_string(LastFrame(currentGroup, N, M)) + "); repeating its last frame " +
        std::to_string(repeats) + " time" + (repeats == 1 ? "" : "s") + " to complete the group");
    for (long long i = 0; i < repeats; ++i) current->index.push_back(current->index.back());
    FinishGroup(currentGroup, std::move(current), Clock::now());
  }
  {
    std::lock_guard lock(mu_);
    if (!stopped) {
      inputDone_ = true;
      lastGroup_ = nextRead_ - 1;
      if (lastGroup_ < options_.firstGroup && inputError_.empty()) {
        inputError_ = "the clip has no frames to send";
      }
    }
  }
  readerFinished_.store(true, std::memory_order_release);
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Uploading

bool Dispatcher::UploadPlane(size_t n, long long frame, char plane, const char* bytes,
                             off_t offset, size_t size, std::string* error, bool* refused) {
  const DispatchNode& a = nodes_[n]->address;
  const std::string name = PlaneFileName(frame, plane);
  UniqueFd conn(ConnectNode(n, a.dataPort, kNodeConnectTimeoutMs));
  if (!conn) {
    *refused = errno == ECONNREFUSED;
    *error =
        "cannot reach its data port " + std::to_string(a.dataPort) + ": " + std::strerror(errno);
    return false;
  }
  SetSendTimeout(conn.get(), MillisOf(options_.sendTimeoutSeconds));
  if (!SendBlock(conn.get(), name) ||
      !(bytes ? SendAll(conn.get(), bytes, size)
              : SendFileRange(conn.get(), reader_.fd(), offset, size))) {
    const int e = SendErrno();
    // A cut upload must not end in order: the node would keep it whole.
    ResetOnClose(conn.get());
    *refused = e == ECONNRESET || e == EPIPE;
    *error = "uploading " + name + " failed: " + std::strerror(e);
    return false;
  }
  return true;
}

bool Dispatcher::UploadGroup(size_t n, const Job& job, std::string* error, bool* refused) {
  const long long first = FirstFrame(job.group, options_.N, options_.M);
  const int count = FramesIn(job.group);
  for (int i = 0; i < count; ++i) {
    if (nodes_[n]->abort.load(std::memory_order_acquire)) {
      *error = "the upload was abandoned";
      return false;
    }
    const GroupFrames* frames = job.cleanup ? nullptr : job.frames.get();
    const int k = frames ? frames->index[i] : 0;
    const bool inFile = frames && !frames->offsets.empty();
    const char* y = !frames ? grey_.get() : inFile ? nullptr : frames->unique[k].get();
    const off_t at = inFile ? frames->offsets[k] : 0;
    const char* u = y ? y + format_.lumaBytes : nullptr;
    const char* v = u ? u + format_.chromaBytes : nullptr;
    const off_t uAt = at + static_cast<off_t>(format_.lumaBytes);
    const off_t vAt = uAt + static_cast<off_t>(format_.chromaBytes);
    // V last: a node starts a group once its last frame's V plane exists.
    if (!UploadPlane(n, first + i, 'Y', y, at, format_.lumaBytes, error, refused) ||
        !UploadPlane(n, first + i, 'U', u, uAt, format_.chromaBytes, error, refused) ||
        !UploadPlane(n, first + i, 'V', v, vAt, format_.chromaBytes, error, refused)) {
      return false;
    }
  }
  return true;
}

int Dispatcher::ConnectNode(size_t n, int port, int timeoutMs) {
  Node& node = *nodes_[n];
  uint32_t ip = node.connectIp.load(std::memory_order_relaxed);
  if (ip == 0) {
    if (!ResolvePeer(node.address.host.c_str(), &ip)) {
      errno = EHOSTUNREACH;
      return -1;
    }
    node.connectIp.store(ip, std::memory_order_relaxed);
  }
  const int fd = ConnectAddress(ip, port, timeoutMs);
  if (fd < 0) {
    const int e = errno;
    node.connectIp.store(0, std::memory_order_relaxed);
    errno = e;
  }
  return fd;
}

bool Dispatcher::SendCommand(size_t n, int group, std::string* error, bool* refused) {
  const DispatchNode& a = nodes_[n]->address;
  UniqueFd conn(ConnectNode(n, a.cmdPort, kNodeConnectTimeoutMs));
  if (!conn) {
    *refused = errno == ECONNREFUSED;
    *error =
        "cannot reach its command port " + std::to_string(a.cmdPort) + ": " + std::strerror(errno);
    return false;
  }
  SetSendTimeout(conn.get(), MillisOf(options_.sendTimeoutSeconds));
  if (!SendBlock(conn.get(), std::to_string(group))) {
    const int e = SendErrno();
    ResetOnClose(conn.get());
    *refused = e == ECONNRESET || e == EPIPE;
    *error = "sending group " + std::to_string(group) + " failed: " + std::strerror(e);
    return false;
  }
  return true;
}

void Dispatcher::ServeNode(size_t n) {
  Node& node = *nodes_[n];
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stop_ || (node.up && !node.jobs.empty()); });
      if (stop_) return;
      job = std::move(node.jobs.front());
      node.jobs.pop_front();
      // A group delivered meanwhile needs no more copies.
      if (!job.cleanup && (!groups_.contains(job.group) || groups_[job.group].delivered)) {
        continue;
      }
      node.uploading = job;
      node.abort.store(false, std::memory_order_release);
    }
    const Clock::time_point began = Clock::now();
    std::string error;
    bool refused = false;
    bool ok = UploadGroup(n, job, &error, &refused);
    {
      std::lock_guard lock(mu_);
      node.uploading.reset();
      if (ok) {
        const Clock::time_point now = Clock::now();
        const double took = SecondsBetween(began, now);
        node.uploadSeconds =
            node.uploadSeconds > 0 ? 0.75 * node.uploadSeconds + 0.25 * took : took;
        // Recorded before the command goes, so that a delivery that comes
        // at once finds the group at its node.
        if (node.queue.empty()) node.headStart = now;
        node.queue.push_back({job.group, now, job.cleanup});
      }
    }
    if (ok) ok = SendCommand(n, job.group, &error, &refused);
    std::lock_guard lock(mu_);
    if (!ok) {
      for (auto it = node.queue.rbegin(); it != node.queue.rend(); ++it) {
        if (it->group == job.group && it->cleanup == job.cleanup) {
          node.queue.erase(std::next(it).base());
          break;
        }
      }
      // Some of its planes may have been stored.
      node.leftovers.insert(job.group);
      // An upload abandoned because the node failed is no new failure.
      if (node.up) {
        NodeFailed(n,
                   (job.cleanup ? "clearing group " : "sending group ") +
                       std::to_string(job.group) + ": " + error,
                   refused ? Failure::kDead : Failure::kUnresponsive);
      }
    }
    Assign();
  }
}

// ---------------------------------------------------------------------------
// Watching

bool Dispatcher::QueryFigures(size_t n, NodeFigures* figures, std::string* error, bool* refused) {
  const DispatchNode& a = nodes_[n]->address;
  const int timeoutMs = MillisOf(options_.queryTimeoutSeconds);
  UniqueFd conn(
      ConnectNode(n, a.queryPort, std::min(timeoutMs, kNodeConnectTimeoutMs)));
  if (!conn) {
    *refused = errno == ECONNREFUSED;
    *error =
        "cannot reach its query port " + std::to_string(a.queryPort) + ": " + std::strerror(errno);
    return false;
  }
  SetReceiveTimeout(conn.get(), timeoutMs);
  SetSendTimeout(conn.get(), timeoutMs);
  std::string reply;
  if (!SendBlock(conn.get(), "") || RecvBlock(conn.get(), &reply) != kBlockSize) {
    *error = "no answer on its query port within " + std::to_string(timeoutMs) + " ms";
    return false;
  }
  if (!ReadNodeFigures(reply, figures)) {
    *error = "its query port answered \"" + reply.substr(0, 60) + "\", not its figures";
    return false;
  }
  return true;
}

void Dispatcher::WatchNode(size_t n) {
  Node& node = *nodes_[n];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait_until(lock, node.nextQuery, [&] { return stop_; });
      if (stop_) return;
      if (Clock::now() < node.nextQuery) continue;
    }
    const Clock::time_point asked = Clock::now();
    NodeFigures figures;
    std::string error;
    bool refused = false;
    const bool ok = QueryFigures(n, &figures, &error, &refused);
    std::lock_guard lock(mu_);
    if (ok) {
      NodeAnswered(n, figures, asked);
      node.nextQuery = Clock::now() + DurationOf(kQueryIntervalSeconds);
    } else {
      NodeFailed(n, error, refused ? Failure::kDead : Failure::kUnresponsive);
      node.nextQuery = node.retryAt;
    }
    Assign();
  }
}

// ---------------------------------------------------------------------------
// The shared state

bool Dispatcher::HoldsGroup(const Node& node, int g) const {
  for (const Job& job : node.jobs) {
    if (job.group == g && !job.cleanup) return true;
  }
  if (node.uploading && node.uploading->group == g && !node.uploading->cleanup) return true;
  for (const Sent& s : node.queue) {
    if (s.group == g && !s.cleanup) return true;
  }
  return false;
}

bool Dispatcher::Live(int g) const {
  for (const auto& node : nodes_) {
    if (node->up && HoldsGroup(*node, g)) return true;
  }
  return false;
}

int Dispatcher::Load(const Node& node) const {
  return static_cast<int>(node.jobs.size() + node.queue.size()) + (node.uploading ? 1 : 0);
}

double Dispatcher::FleetMean() const {
  double sum = 0;
  int known = 0;
  for (const auto& node : nodes_) {
    if (node->figuresKnown && node->figures.meanTime > 0) {
      sum += node->figures.meanTime;
      ++known;
    }
  }
  return known > 0 ? sum / known : 0;
}

NodeLoad Dispatcher::LoadOf(const Node& node, Clock::time_point now) const {
  NodeLoad load;
  load.figuresKnown = node.figuresKnown;
  load.meanSeconds = node.figures.meanTime;
  load.deviationSeconds = node.figures.meanDeviation;
  load.reportedWaiting = node.figures.waiting;
  load.queued = static_cast<int>(node.queue.size());
  load.uploading = static_cast<int>(node.jobs.size()) + (node.uploading ? 1 : 0);
  load.headElapsedSeconds = node.queue.empty() ? 0 : SecondsBetween(node.headStart, now);
  load.uploadSeconds = node.uploadSeconds;
  return load;
}

void Dispatcher::Assign() {
  changed_.notify_all();
  if (stop_) return;
  const Clock::time_point now = Clock::now();
  const double fleet = FleetMean();
  std::vector<NodeLoad> loads;
  for (const auto& node : nodes_) loads.push_back(LoadOf(*node, now));
  // Groups that wait for a node already chosen for them, which is full:
  // the groups after them count them in its queue.
  std::vector<int> waitingFor(nodes_.size(), 0);
  for (auto& [g, group] : groups_) {
    if (group.delivered || Live(g)) continue;
    int best = -1;
    double bestFinish = 0;
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (!nodes_[n]->up) continue;
      const double finish = ExpectedFinishSeconds(loads[n], fleet, waitingFor[n]);
      if (best < 0 || finish < bestFinish) {
        best = static_cast<int>(n);
        bestFinish = finish;
      }
    }
    if (best < 0) return;  // no node is up
    Node& node = *nodes_[best];
    if (waitingFor[best] == 0 && Load(node) < Depth(node)) {
      node.jobs.push_back({g, group.frames, false});
      if (group.sends++ > 0) ++resent_;
      loads[best] = LoadOf(node, now);
    } else {
      ++waitingFor[best];
    }
  }
}

std::vector<int> Dispatcher::GroupsOf(const Node& node) const {
  std::set<int> held;
  for (const Job& job : node.jobs) {
    if (!job.cleanup && groups_.contains(job.group)) held.insert(job.group);
  }
  if (node.uploading && !node.uploading->cleanup) held.insert(node.uploading->group);
  for (const Sent& s : node.queue) {
    if (!s.cleanup && groups_.contains(s.group) && !groups_.at(s.group).delivered) {
      held.insert(s.group);
    }
  }
  return std::vector<int>(held.begin(), held.end());
}

void Dispatcher::NodeFailed(size_t n, const std::string& reason, Failure kind) {
  Node& node = *nodes_[n];
  const Clock::time_point now = Clock::now();
  if (kind == Failure::kFailing) node.failing = true;
  if (node.up) {
    node.up = false;
    ++node.failures;
    node.backoff =
        node.backoff > 0 ? std::min(2 * node.backoff, kMaxBackoffSeconds) : options_.backoffSeconds;
    node.retryAt = now + DurationOf(node.backoff);
    node.nextQuery = node.retryAt;
    node.abort.store(true, std::memory_order_release);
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
  } else {
    // Failed again while out of use: wait longer before the next try.
    node.backoff =
        std::min(2 * std::max(node.backoff, options_.backoffSeconds), kMaxBackoffSeconds);
    node.retryAt = now + DurationOf(node.backoff);
    node.nextQuery = node.retryAt;
  }
  // Jobs not started go back to be handed out again.
  node.jobs.clear();
  if (kind == Failure::kDead && !node.queue.empty()) {
    // Nothing listens: the node's queue died with it, and the planes of its
    // groups stay in its working directory.
    for (const Sent& s : node.queue) node.leftovers.insert(s.group);
    node.queue.clear();
  }
}

void Dispatcher::NodeAnswered(size_t n, const NodeFigures& figures, Clock::time_point asked) {
  Node& node = *nodes_[n];
  node.figures = figures;
  // Groups sent long enough before the question must be in the node's
  // queue, unless it delivered them or lost them: a restarted node starts
  // with an empty queue.
  int older = 0;
  for (const Sent& s : node.queue) {
    if (SecondsBetween(s.at, asked) > kCommandSettleSeconds) ++older;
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
    node.headStart = Clock::now();
    node.shortfallHead.reset();
    Say(node.name + " no longer holds " + (lost.size() == 1 ? "group " : "groups ") +
        FormatGroupList(lost) + " (it was restarted); they go to other nodes");
  }
  if (!node.up && Clock::now() >= node.retryAt) {
    node.up = true;
    node.abort.store(false, std::memory_order_release);
    Say(node.name + " answers again; back in use" +
        (node.failing ? std::string(", one group at a time until it delivers a whole one") : ""));
  }
}

int Dispatcher::Attribute(int g, in_addr_t ip, size_t* entry) const {
  // The sender's address tells nodes apart when they have their own. On
  // one address, a node in use is likelier to deliver than one that failed,
  // and a node encodes its queue in order, so the copy nearest the head of
  // its queue is the one that came. A wrong guess only shifts a queue
  // entry between two nodes until the other copy comes, or until the
  // node's next answer shows it no longer holds the group.
  int best = -1;
  size_t bestEntry = 0;
  std::tuple<bool, bool, long> bestRank{};
  for (size_t n = 0; n < nodes_.size(); ++n) {
    const Node& node = *nodes_[n];
    for (size_t i = 0; i < node.queue.size(); ++i) {
      if (node.queue[i].group != g) continue;
      const std::tuple<bool, bool, long> rank{node.ip == ip, node.up, -static_cast<long>(i)};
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

void Dispatcher::OnArrival(Arrival& a) {
  if (a.group < 0) {
    ++refused_;
    Say(std::string("refused a") + (a.delivery ? " delivery" : "n acknowledgement") + " from " +
        a.peer + ": " + a.problem);
    return;
  }
  if (!a.delivery) {
    ++acknowledged_;
    return;
  }
  OnDelivery(a);
  Assign();
}

void Dispatcher::OnDelivery(Arrival& a) {
  const int g = a.group;
  const Clock::time_point now = Clock::now();
  size_t entry = 0;
  const int n = Attribute(g, a.peerAddress, &entry);
  Node* node = n >= 0 ? nodes_[n].get() : nullptr;
  bool cleanup = false;
  if (node != nullptr) {
    cleanup = node->queue[entry].cleanup;
    node->queue.erase(node->queue.begin() + static_cast<long>(entry));
    if (entry == 0) node->headStart = now;
    node->shortfallHead.reset();
  }
  const std::string from = node != nullptr ? node->name : "an unknown node (" + a.peer + ")";
  const std::string problem = GroupProblem(a.bytes);
  if (cleanup) {
    ++node->cleared;
    node->leftovers.erase(g);
    Say(from + " encoded group " + std::to_string(g) +
        " once more, which removed the planes a failure had left there; the copy is discarded");
    return;
  }
  auto it = groups_.find(g);
  const bool wanted = it != groups_.end() && !it->second.delivered;
  if (!problem.empty()) {
    Say("group " + std::to_string(g) + " from " + from + " failed: " + problem + " (" +
        std::to_string(a.bytes.size()) + " bytes), so its encoder failed" +
        (wanted ? "; sending it again" : ""));
    if (node != nullptr) NodeFailed(static_cast<size_t>(n), "its encoder fails", Failure::kFailing);
    if (wanted && ++it->second.emptyDeliveries >= kMaxEmptyDeliveries) {
      givenUpWhy_ = "its encoder failed on " + std::to_string(kMaxEmptyDeliveries) + " nodes";
      Say("group " + std::to_string(g) + " failed " + std::to_string(kMaxEmptyDeliveries) +
          " times; it is given up");
      GiveUp(g);
    }
    return;
  }
  if (node != nullptr) {
    ++node->encoded;
    node->figuresKnown = true;
    node->backoff = 0;
    node->failing = false;
  }
  if (!wanted) {
    ++duplicates_;
    if (node != nullptr) ++node->duplicates;
    Say("group " + std::to_string(g) + " delivered again by " + from +
        "; the late copy is discarded (a duplicate, not an error)");
    return;
  }
  it->second.delivered = true;
  it->second.frames.reset();
  const size_t size = a.bytes.size();
  switch (assembler_.Deliver(g, std::move(a.bytes))) {
    case StreamAssembler::Delivery::kWriteFailed:
      if (!writeFailed_) {
        Say("cannot write " +
            (options_.output == "-" ? std::string("standard output") : options_.output) + ": " +
            std::strerror(errno));
      }
      writeFailed_ = true;
      break;
    case StreamAssembler::Delivery::kHeld:
      if (!terminal_) {
        Say("group " + std::to_string(g) + " (" + std::to_string(size) + " bytes) from " + from +
            " held until group " + std::to_string(assembler_.nextGroup()) + " arrives");
      }
      break;
    default:
      break;
  }
}

void Dispatcher::OnWritten(int g, size_t bytes) {
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  const double latency = SecondsBetween(it->second.lastFrameRead, Clock::now());
  latencies_.push_back(latency);
  framesWritten_ += FramesIn(g);
  groups_.erase(it);
  if (!terminal_) {
    // In the form of vek-sink's line, so that what reads one reads both.
    const int done = assembler_.nextGroup() - options_.firstGroup;
    const long long total = inputDone_ ? lastGroup_ - options_.firstGroup + 1 : totalGroups_;
    std::string count = std::to_string(done);
    if (total >= 0) count += " of " + std::to_string(total);
    count += total > 1 || (total < 0 && done > 1) ? " groups" : " group";
    char line[200];
    std::snprintf(line, sizeof line,
                  "group %d written (%zu bytes, latency %.2f s); %s, %.1f MB in all", g, bytes,
                  latency, count.c_str(), assembler_.bytesWritten() / 1e6);
    Say(line);
  }
}

void Dispatcher::GiveUp(int g) {
  givenUp_.push_back(g);
  groups_.erase(g);
  if (!assembler_.GiveUp(g)) writeFailed_ = true;
}

void Dispatcher::GiveUpAll(const std::string& why) {
  std::vector<int> lost;
  for (const auto& [g, group] : groups_) {
    if (!group.delivered) lost.push_back(g);
  }
  for (int g : lost) GiveUp(g);
  givenUpRest_ = !inputDone_;
  givenUpWhy_ = why;
  stop_ = true;
  budget_.Cancel();
  changed_.notify_all();
}

bool Dispatcher::AllWritten() const { return inputDone_ && assembler_.nextGroup() > lastGroup_; }

bool Dispatcher::Drained() const {
  for (const auto& node : nodes_) {
    if (Load(*node) > 0) return false;
    if (node->up && !node->failing && !node->leftovers.empty()) return false;
  }
  return true;
}

void Dispatcher::ScheduleCleanups() {
  for (const auto& node : nodes_) {
    if (!node->up || node->failing || Load(*node) >= Depth(*node)) continue;
    // One at a time per node; a group stays among the leftovers until the
    // node has delivered it.
    for (int g : node->leftovers) {
      bool held = node->uploading && node->uploading->group == g;
      for (const Job& job : node->jobs) held = held || job.group == g;
      for (const Sent& s : node->queue) held = held || s.group == g;
      if (held) continue;
      node->jobs.push_back({g, nullptr, true});
      break;
    }
  }
}

void Dispatcher::SendStragglers() {
  const Clock::time_point now = Clock::now();
  const double fleet = FleetMean();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& idle = *nodes_[i];
    if (!idle.up || idle.failing || Load(idle) > 0) continue;
    const double mine = ExpectedFinishSeconds(LoadOf(idle, now), fleet, 0);
    int bestGroup = -1;
    double bestRemaining = 0;
    for (const auto& [g, group] : groups_) {
      if (group.delivered) continue;
      int copies = 0;
      double remaining = 0;
      for (const auto& node : nodes_) {
        if (!node->up || !HoldsGroup(*node, g)) continue;
        ++copies;
        // Only a group already queued can straggle; one still uploading
        // is on its way.
        for (size_t p = 0; p < node->queue.size(); ++p) {
          if (node->queue[p].group == g && !node->queue[p].cleanup) {
            remaining = RemainingSeconds(LoadOf(*node, now), fleet, static_cast<int>(p));
          }
        }
      }
      if (copies != 1) continue;
      if (remaining > kStragglerMargin * mine && remaining > bestRemaining) {
        bestGroup = g;
        bestRemaining = remaining;
      }
    }
    if (bestGroup < 0) continue;
    Group& group = groups_[bestGroup];
    idle.jobs.push_back({bestGroup, group.frames, false});
    ++group.sends;
    ++stragglers_;
    char line[200];
    std::snprintf(line, sizeof line,
                  "group %d is expected to take %.1f s more where it is; %s is idle and gets it "
                  "too (the first whole copy wins)",
                  bestGroup, bestRemaining, idle.name.c_str());
    Say(line);
  }
}

void Dispatcher::Supervise(Clock::time_point now) {
  if (stop_) return;
  const double fleet = FleetMean();
  // A head group beyond its deadline: the node's encoder hangs, or the
  // node is stopped.
  for (size_t n = 0; n < nodes_.size(); ++n) {
    Node& node = *nodes_[n];
    if (!node.up || node.queue.empty()) continue;
    const NodeLoad load = LoadOf(node, now);
    const double limit = GroupDeadlineSeconds(load, fleet, options_.deadlineFloorSeconds);
    if (load.headElapsedSeconds > limit) {
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "group %d has been at the head of its queue for %.1f s, beyond its deadline "
                    "of %.1f s",
                    node.queue.front().group, load.headElapsedSeconds, limit);
      NodeFailed(n, reason, Failure::kUnresponsive);
    }
  }
  // A node whose encoder fails answers its queries but encodes nothing:
  // it is no node left either.
  bool anyUp = false;
  for (const auto& node : nodes_) anyUp = anyUp || (node->up && !node->failing);
  if (anyUp) {
    noneUpSince_.reset();
  } else if (!noneUpSince_) {
    noneUpSince_ = now;
  } else if (!AllWritten() && SecondsBetween(*noneUpSince_, now) >= options_.giveUpSeconds) {
    char why[96];
    std::snprintf(why, sizeof why, "no node has answered for %g s", options_.giveUpSeconds);
    GiveUpAll(why);
    return;
  }
  if (inputDone_ && !AllWritten()) SendStragglers();
  if (AllWritten()) {
    if (!draining_) {
      draining_ = true;
      drainUntil_ = now + DurationOf(options_.drainSeconds);
    }
    ScheduleCleanups();
  }
  Assign();
}

// ---------------------------------------------------------------------------
// Reporting

void Dispatcher::Say(const std::string& line) {
  std::fprintf(stderr, "%s%s: %s\n", terminal_ ? "\r\033[K" : "", kName, line.c_str());
}

ProgressFigures Dispatcher::Figures() const {
  ProgressFigures f;
  f.frames = framesWritten_;
  f.groups = assembler_.nextGroup() - options_.firstGroup;
  if (inputDone_) {
    f.totalGroups = lastGroup_ - options_.firstGroup + 1;
  } else if (totalGroups_ >= 0) {
    f.totalGroups = totalGroups_;
  }
  if (f.totalGroups >= 0) {
    f.totalFrames = LastFrame(options_.firstGroup + f.totalGroups - 1, options_.N, options_.M) -
                    FirstFrame(options_.firstGroup, options_.N, options_.M) + 1;
  }
  f.elapsedSeconds = SecondsBetween(started_, Clock::now());
  if (!latencies_.empty()) {
    f.latencySeconds = latencies_.back();
    f.latencyMedianSeconds = Percentile(latencies_, 0.5);
    f.latencyP99Seconds = Percentile(latencies_, 0.99);
  }
  return f;
}

void Dispatcher::DrawProgress(bool force) {
  if (!terminal_) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  std::fprintf(stderr, "\r%s\033[K", FormatProgress(Figures()).c_str());
  std::fflush(stderr);
}

int Dispatcher::Report(bool signalled) {
  if (!writeFailed_ && !assembler_.EndStream()) writeFailed_ = true;
  if (terminal_) {
    DrawProgress(true);
    std::fputc('\n', stderr);
  }
  const std::string output = options_.output == "-" ? "standard output" : options_.output;
  if (signalled) Say("stopped by a signal");
  if (!inputError_.empty()) {
    Say((options_.input == "-" ? std::string("standard input") : options_.input) + ": " +
        inputError_);
  }
  const ProgressFigures f = Figures();
  char line[400];
  std::snprintf(line, sizeof line,
                "wrote %lld group%s (%lld frames, %llu bytes) to %s in %.2f s, %.1f fps",
                static_cast<long long>(f.groups), f.groups == 1 ? "" : "s", framesWritten_,
                static_cast<unsigned long long>(assembler_.bytesWritten()), output.c_str(),
                f.elapsedSeconds, f.elapsedSeconds > 0 ? framesWritten_ / f.elapsedSeconds : 0.0);
  Say(line);
  if (!latencies_.empty()) {
    std::snprintf(line, sizeof line,
                  "latency from a group's last frame read to its write: median %.2f s, p99 "
                  "%.2f s, last %.2f s",
                  Percentile(latencies_, 0.5), Percentile(latencies_, 0.99), latencies_.back());
    Say(line);
  }
  std::snprintf(line, sizeof line,
                "%d group%s sent again, %d to idle nodes as stragglers; %d late cop%s discarded "
                "as duplicates; %d acknowledgement%s; at most %.1f MiB of raw frames held",
                resent_, resent_ == 1 ? "" : "s", stragglers_, duplicates_,
                duplicates_ == 1 ? "y" : "ies", acknowledged_, acknowledged_ == 1 ? "" : "s",
                budget_.peak() / double(1 << 20));
  Say(line);
  for (const auto& node : nodes_) {
    std::snprintf(line, sizeof line,
                  "%s: %d group%s encoded, %d duplicate%s, %d failure%s; mean encoding time "
                  "%.3f s, mean deviation %.3f s",
                  node->name.c_str(), node->encoded, node->encoded == 1 ? "" : "s",
                  node->duplicates, node->duplicates == 1 ? "" : "s", node->failures,
                  node->failures == 1 ? "" : "s", node->figures.meanTime,
                  node->figures.meanDeviation);
    Say(line + (node->failures > 0 ? "; last failure: " + node->lastFailure : ""));
    std::vector<int> held;
    for (const Sent& s : node->queue) held.push_back(s.group);
    std::sort(held.begin(), held.end());
    if (!held.empty()) {
      Say(node->name + " still holds group" + (held.size() == 1 ? " " : "s ") +
          FormatGroupList(held) +
          "; it cannot deliver once this program has ended, and then "
          "exits (its service manager restarts it)");
    }
    for (const Sent& s : node->queue) node->leftovers.insert(s.group);
    if (!node->leftovers.empty()) {
      std::vector<int> left(node->leftovers.begin(), node->leftovers.end());
      std::string frames, remove;
      for (int g : left) {
        const std::string first = std::to_string(FirstFrame(g, options_.N, options_.M));
        const std::string last = std::to_string(LastFrame(g, options_.N, options_.M));
        frames += (frames.empty() ? "" : ", ") + first + "-" + last;
        remove += " mid{" + first + ".." + last + "}.[YUV]";
      }
      Say(node->name + " may keep the planes of group" + (left.size() == 1 ? " " : "s ") +
          FormatGroupList(left) + " (frames " + frames +
          ") in its working directory; it did not answer to be sent them again, which clears "
          "them: remove them there with: rm -f" +
          remove);
    }
  }
  if (refused_ > 0) Say("warning: " + std::to_string(refused_) + " malformed streams refused");

  std::vector<int> lost = givenUp_;
  std::sort(lost.begin(), lost.end());
  if (!lost.empty() || givenUpRest_) {
    std::string groups = FormatGroupList(lost);
    if (givenUpRest_) {
      if (totalGroups_ >= 0 && options_.firstGroup + totalGroups_ - 1 >= nextRead_) {
        groups += (groups.empty() ? "" : " ") +
                  FormatGroupRanges(
                      {{nextRead_, static_cast<int>(options_.firstGroup + totalGroups_ - 1)}});
      } else {
        groups += (groups.empty() ? "" : " and ") + std::string("every group from ") +
                  std::to_string(nextRead_) + " on (the input was not read to its end)";
      }
    }
    const bool noNode = givenUpWhy_.starts_with("no node");
    Say(std::string(noNode ? "no node left to encode groups " : "groups ") + groups +
        ": they could not be encoded (" + givenUpWhy_ + ")");
    Say("the stream written to " + output + " lacks them; every other group is in it, in order");
  }
  if (writeFailed_) Say("the stream written to " + output + " is incomplete: writing it failed");
  const bool ok = lost.empty() && !givenUpRest_ && !writeFailed_ && !signalled &&
                  inputError_.empty() && AllWritten();
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Running

bool Dispatcher::Open() {
  std::string error;
  if (!server_.Open(options_.muxPort, options_.ackPort, &error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return false;
  }
  for (size_t n = 0; n < options_.nodes.size(); ++n) {
    auto node = std::make_unique<Node>();
    node->address = options_.nodes[n];
    node->name = "node " + std::to_string(n + 1) + " (" + node->address.host + ":" +
                 std::to_string(node->address.dataPort) + ")";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(node->address.host.c_str(), nullptr, &hints, &found) == 0 && found) {
      node->ip = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
      ::freeaddrinfo(found);
    }
    node->nextQuery = Clock::now();
    nodes_.push_back(std::move(node));
  }
  grey_ = std::make_unique_for_overwrite<char[]>(format_.frameBytes);
  std::memset(grey_.get(), 128, format_.frameBytes);
  if (std::optional<long long> clip = reader_.FrameCountHint()) {
    const long long firstFrame = FirstFrame(options_.firstGroup, options_.N, options_.M);
    const long long coded = FirstCodedFrame(*clip, plan_);
    if (coded > firstFrame) {
      totalGroups_ = GroupOfFrame(coded - 1, options_.N, options_.M) - options_.firstGroup + 1;
    }
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread exists, so every thread inherits the block
  // and the signals arrive only through the descriptor.
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signals_.reset(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) {
    std::fprintf(stderr, "%s: cannot watch for signals: %s\n", kName, std::strerror(errno));
    return false;
  }
  assembler_.OnWritten([this](int g, size_t bytes) { OnWritten(g, bytes); });
  return true;
}

int Dispatcher::Run() {
  std::string rate =
      format_.rateNum > 0 ? " at " + RateText(format_.rateNum, format_.rateDen) + " fps" : "";
  const size_t groupBytes = static_cast<size_t>(options_.N) * format_.frameBytes;
  const size_t groupsInMemory =
      std::max<size_t>(1, options_.memoryBytes / std::max<size_t>(1, groupBytes));
  char memory[160];
  std::snprintf(memory, sizeof memory, "; holding at most %.0f MiB of raw frames (%zu group%s)",
                static_cast<double>(std::max(options_.memoryBytes, groupBytes)) / (1 << 20),
                groupsInMemory, groupsInMemory == 1 ? "" : "s");
  Say("sending " + (options_.input == "-" ? std::string("standard input") : options_.input) + " (" +
      std::to_string(format_.width) + "x" + std::to_string(format_.height) + rate +
      ") in groups of N=" + std::to_string(options_.N) + ", M=" + std::to_string(options_.M) +
      " to " + std::to_string(nodes_.size()) + " node" + (nodes_.size() == 1 ? "" : "s") +
      ", writing " + (options_.output == "-" ? std::string("standard output") : options_.output) +
      memory);
  if (groupsInMemory < 2 * nodes_.size()) {
    Say("warning: the memory bound holds fewer groups than the nodes can take (" +
        std::to_string(2 * nodes_.size()) + "); they will wait for frames");
  }
  if (std::string note = DescribeRatePlan(plan_); !note.empty()) Say(note);

  std::vector<std::thread> threads;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    threads.emplace_back([this, n] { ServeNode(n); });
    threads.emplace_back([this, n] { WatchNode(n); });
  }
  std::thread reader([this] { ReadInput(); });

  bool signalled = false;
  for (;;) {
    pollfd signal{signals_.get(), POLLIN, 0};
    const int ready = server_.PollOnce(kTickMs, true, std::span(&signal, 1), [this](Arrival& a) {
      std::lock_guard lock(mu_);
      OnArrival(a);
    });
    if (ready > 0 && signal.revents != 0) {
      signalled = true;
      break;
    }
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    Supervise(now);
    DrawProgress(false);
    if (stop_) break;
    if (inputDone_ && lastGroup_ < options_.firstGroup) break;  // nothing to send
    if (writeFailed_) break;
    if (draining_ && (Drained() || now >= drainUntil_)) break;
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    for (auto& node : nodes_) node->abort.store(true, std::memory_order_release);
  }
  budget_.Cancel();
  changed_.notify_all();
  for (std::thread& t : threads) t.join();
  int status;
  {
    std::lock_guard lock(mu_);
    status = Report(signalled);
  }
  if (!readerFinished_.load(std::memory_order_acquire)) {
    // The reader waits in a read of the input that nothing can cut short
    // (a pipe whose writer goes on): end the process without it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  reader.join();
  return status;
}

}  // namespace

int RunDispatch(const DispatchOptions& options) {
  // A reader of the output that goes away must be an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (options.nodes.empty()) {
    std::fprintf(stderr, "%s: no nodes given\n", kName);
    return 1;
  }
  if (!ValidGopShape(options.N, options.M)) {
    std::fprintf(stderr, "%s: N=%d and M=%d do not describe groups (N >= 1, 1 <= M <= N)\n", kName,
                 options.N, options.M);
    return 1;
  }
  Clip clip;
  std::string error;
  if (!OpenClip(options.input, options.rawWidth, options.rawHeight, &clip, &error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return 1;
  }
  UniqueFd outputFile;
  int outputFd = STDOUT_FILENO;
  if (options.output != "-") {
    outputFile.reset(
        ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!outputFile) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", kName, options.output.c_str(),
                   std::strerror(errno));
      return 1;
    }
    outputFd = outputFile.get();
  }
  Dispatcher dispatcher(options, *clip.reader, clip.plan, outputFd);
  if (!dispatcher.Open()) return 1;
  return dispatcher.Run();
}

}  // namespace strovan::tools
