#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/signals.h"
#include "cli/app.h"
#include "zelk/build_config.h"

int main(int argc, char** argv) {
  zelk::Context ctx;
  zelk::CancelOnSignals(ctx);
  // A closed pipe becomes a write error instead of killing the process;
  // child processes get the default disposition back before they exec.
  std::signal(SIGPIPE, SIG_IGN);

  zelk::FDWriter out(STDOUT_FILENO);
  zelk::FDWriter err(STDERR_FILENO);
  zelk::cli::App app = zelk::cli::New(zelk::build::kVersion, out, err);
  int code = app.Run(ctx, std::vector<std::string>(argv + 1, argv + argc));
  // Nothing runs after the command: detached watcher threads are not torn down.
  std::_Exit(code);
}
