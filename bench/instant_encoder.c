/* The benchmark's encoder: does as little as an encoder can, so that what
 * the benchmark measures is the launcher. Started as <dir>/mpeg2encode with
 * the launcher's five arguments, it copies <dir>/payload to the encoded
 * group file (argv[2]), writes the side file, and appends one line to
 * <dir>/runs in the fake encoder's format (tests/support/harness.h,
 * EncoderRun): its start and end on CLOCK_MONOTONIC, then placeholders for
 * what only the tests look at, then its arguments. Static and free of C++,
 * so that its own start costs little. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Copies the file `from` to a new file `to`; returns 0 or -1. */
static int Copy(const char* from, const char* to) {
  char chunk[65536];
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return -1;
  }
  ssize_t n;
  while ((n = read(in, chunk, sizeof chunk)) > 0) {
    if (write(out, chunk, (size_t)n) != n) break;
  }
  close(in);
  close(out);
  return n == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  long long start = NowNs();
  if (argc < 5) return 2;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", argv[0]);
  char* slash = strrchr(dir, '/');
  if (slash) slash[1] = '\0';
  else dir[0] = '\0';

  char path[4096 + 64];
  snprintf(path, sizeof path, "%spayload", dir);
  Copy(path, argv[2]);
  char side[64];
  snprintf(side, sizeof side, "pskfile%02d", atoi(argv[4]));
  int fd = open(side, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);

  char line[8192];
  int len = snprintf(line, sizeof line, "%lld\t%lld\t-\t-\t0\t0", start, NowNs());
  for (int i = 0; i < argc && len < (int)sizeof line; ++i) {
    len += snprintf(line + len, sizeof line - (size_t)len, "\t%s", argv[i]);
  }
  if (len >= (int)sizeof line - 1) len = (int)sizeof line - 2;
  line[len++] = '\n';
  snprintf(path, sizeof path, "%sruns", dir);
  fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, (size_t)len) != len) return 1;
  close(fd);
  return 0;
}
