#include "base/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace zelk {

void CancelOnSignals(const Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, ctx]() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
}

}  // namespace zelk
