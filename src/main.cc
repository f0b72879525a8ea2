#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/signals.h"
#include "cli/app.h"
#include "zelk/build_config.h"

namespace {

// A standard stream closed by whoever started the program (zelk run x <&-)
// becomes the null device. Otherwise the next file opened would take its
// number: diagnostics could land in a lockfile, and scripts would be handed
// a stream that is not there.
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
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
