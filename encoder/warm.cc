#include "warm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/io.h"
#include "common/timeouts.h"
#include "common/unique_fd.h"
#include "run.h"
#include "warm_client.h"

namespace mpeg2encode {
namespace {

using strovan::UniqueFd;

// Two clients that find no warm encoder at the same time both try to start
// one; the loser of the bind connects to the winner, which may not listen
// yet. This many rounds of 1 ms cover that gap many times over.
constexpr int kStartRounds = 200;

// The signals that stop an in-process run after removing its temporary.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void SleepOneMillisecond() {
  timespec pause = {0, 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// --- The warm encoder --------------------------------------------------------

// A connected client's request: its arguments, working directory and umask.
struct Request {
  std::vector<std::string> args;
  UniqueFd directory;
  mode_t umask = 022;
};

// Receives the one request message from `conn` within the request deadline.
// False when the client sends none, or one that is not well formed.
bool ReceiveRequest(int conn, Request* request) {
  pollfd ready = {conn, POLLIN, 0};
  int rc;
  while ((rc = poll(&ready, 1, strovan::kRequestTimeoutMs)) < 0 &&
         errno == EINTR) {
  }
  if (rc <= 0) return false;
  std::vector<char> data(kMaxWarmRequest + 1);
  iovec part = {data.data(), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  while ((got = recvmsg(conn, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (got <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      request->directory.reset(fd);
    }
  }
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
  if (!request->directory || data[got - 1] != '\0') return false;
  // "<umask>\0<argv[0]>\0<argv[1]>\0..."
  std::vector<std::string> fields;
  for (size_t start = 0; start < static_cast<size_t>(got);) {
    const size_t end = strlen(data.data() + start) + start;
    fields.emplace_back(data.data() + start, end - start);
    start = end + 1;
  }
  if (fields.size() < 2) return false;
  char* end = nullptr;
  const unsigned long mask = strtoul(fields[0].c_str(), &end, 10);
  if (end == fields[0].c_str() || *end != '\0' || mask > 0777) return false;
  request->umask = static_cast<mode_t>(mask);
  request->args.assign(fields.begin() + 1, fields.end());
  return true;
}

// True when a stop signal is pending on `signals` (which it consumes).
bool StopSignalled(int signals) {
  pollfd ready = {signals, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0) return false;
  signalfd_siginfo info;
  return read(signals, &info, sizeof(info)) == sizeof(info);
}

// Encodes the group `conn` asks for and answers with its status and line,
// or abandons it when the client goes away or a stop signal comes (then
// sets *stop). Either way the connection is closed only after the
// temporary is gone.
void ServeClient(UniqueFd conn, int signals, bool* stop) {
  if (!PeerIsThisUser(conn.get())) return;
  Request request;
  if (!ReceiveRequest(conn.get(), &request)) return;

  std::string line;
  int status = 1;
  bool abandoned = false;
  if (fchdir(request.directory.get()) != 0) {
    line = std::string("mpeg2encode: cannot enter the working directory: ") +
           strerror(errno);
  } else {
    umask(request.umask);
    std::vector<char*> argv;
    for (std::string& arg : request.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The client sends nothing after its request: anything readable is
    // its end of file (it died, or its signal handler asks to stop).
    auto gone = [&]() {
      pollfd ready[2] = {{conn.get(), POLLIN | POLLRDHUP, 0},
                         {signals, POLLIN, 0}};
      if (poll(ready, 2, 0) <= 0) return false;
      if (ready[1].revents != 0) *stop = true;
      abandoned = true;
      return true;
    };
    std::string summary;
    const Status result = RunCommand(static_cast<int>(argv.size()) - 1,
                                     argv.data(), &summary, gone);
    if (result.ok()) {
      status = 0;
      line = summary;
    } else {
      line = "mpeg2encode: " + result.message();
    }
  }
  if (abandoned) return;
  std::string reply(1, static_cast<char>(status));
  reply += line;
  if (reply.size() > kMaxWarmReply) reply.resize(kMaxWarmReply);
  send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Closes every descriptor above standard error but `keep` and `also` (-1:
// none).
void CloseAllBut(int keep, int also) {
  int low = keep, high = also;
  if (also < 0) low = high = keep;
  if (low > high) std::swap(low, high);
  if (low > 3) close_range(3, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
}

// The warm encoder's life: serves the clients of `listener` one at a time
// until a stop signal, the end of the launcher (`launcher`, a pidfd, or -1)
// or kWarmEncoderIdleMs without a client. Exits 0.
[[noreturn]] void Serve(int listener, int launcher) {
  // Keep none of the client's descriptors: its standard output and error
  // are the launcher's, and whoever reads them waits for every writer.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  }
  CloseAllBut(listener, launcher);

  // Stop signals become events, so a group in progress is abandoned
  // cleanly; the threads of each group inherit the mask.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) _exit(0);
  signal(SIGPIPE, SIG_IGN);
  // Idle, it holds no directory.
  if (chdir("/") != 0) _exit(0);

  for (;;) {
    pollfd ready[3] = {{listener, POLLIN, 0},
                       {signals, POLLIN, 0},
                       {launcher, POLLIN, 0}};
    const int rc = poll(ready, 3, strovan::kWarmEncoderIdleMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || ready[1].revents != 0 || ready[2].revents != 0) _exit(0);
    UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    bool stop = false;
    ServeClient(std::move(conn), signals, &stop);
    if (stop || StopSignalled(signals)) _exit(0);
    if (chdir("/") != 0) _exit(0);
  }
}

enum class Start { kStarted, kTaken, kFailed };

// Binds `name` and forks the warm encoder that serves it. kTaken when
// another process holds the name already.
Start StartWarmEncoder(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, &address);
  if (length == 0) return Start::kFailed;
  UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener) return Start::kFailed;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return errno == EADDRINUSE ? Start::kTaken : Start::kFailed;
  }
  if (listen(listener.get(), 8) != 0) return Start::kFailed;
  // The launcher that started this run: the warm encoder ends with it.
  int launcher = -1;
  if (getppid() > 1) {
    launcher = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
  }
  // No thread exists yet in this process, so the child may do anything.
  // It stays in the launcher's process group and session, so that the
  // launcher's stop and its service manager reach it.
  const pid_t pid = fork();
  if (pid == 0) Serve(listener.get(), launcher);
  if (launcher >= 0) close(launcher);
  return pid > 0 ? Start::kStarted : Start::kFailed;
}

}  // namespace

int RunThroughWarmEncoder(int argc, char** argv) {
  const std::string name = WarmEncoderName(".", "/proc/self/exe");
  if (name.empty()) return -1;
  UniqueFd conn;
  for (int round = 0; round < kStartRounds && !conn; ++round) {
    conn.reset(ConnectWarm(name));
    if (conn) break;
    if (errno != ECONNREFUSED && errno != ENOENT) return -1;
    switch (StartWarmEncoder(name)) {
      case Start::kStarted:
        conn.reset(ConnectWarm(name));
        break;
      case Start::kTaken:
        SleepOneMillisecond();
        break;
      case Start::kFailed:
        return -1;
    }
  }
  if (!conn) return -1;
  return RunOnWarmEncoder(conn.get(), argc, argv);
}

}  // namespace mpeg2encode
