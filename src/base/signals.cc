#include "base/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace zelk {

void CancelOnSignals(const Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  // Closing the terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop a command as
  // cleanly as Ctrl-C does: its scripts are interrupted, not orphaned.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, ctx]() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
}

}  // namespace zelk
