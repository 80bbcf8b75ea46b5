#include "launcher/threads.h"

#include <pthread.h>

namespace strovan {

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

}  // namespace strovan
