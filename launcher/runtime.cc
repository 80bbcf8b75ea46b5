#include "launcher/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace strovan {

std::string CalendarText(std::time_t t) {
  char text[32];  // ctime_r needs 26 bytes
  if (::ctime_r(&t, text) == nullptr) return "???\n";
  return text;
}

namespace {

void* RunBody(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

}  // namespace

bool StartDetachedThread(void (*body)()) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, RunBody, reinterpret_cast<void*>(body));
  ::pthread_attr_destroy(&attr);
  return rc == 0;
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace strovan
