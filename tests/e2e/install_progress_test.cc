// The status line of zelk install: seen on a terminal while a slow registry
// answers, gone before the report, and never on a pipe, with --json or in CI.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct TerminalOutcome {
  int code = -1;
  std::string terminal;  // what the pseudo-terminal showed
  std::string errors;    // standard error when it went to a pipe
};

// Runs zelk with args in dir on a fresh pseudo-terminal of 100 columns;
// standard error goes to a pipe instead when asked.
TerminalOutcome runOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                              const std::vector<std::string>& env, bool errorsToPipe = false) {
  std::vector<std::string> argv{ZELK_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int pipeFDs[2] = {-1, -1};
  if (errorsToPipe && ::pipe2(pipeFDs, O_CLOEXEC) != 0) return {};
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    if (errorsToPipe) ::dup2(pipeFDs[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  TerminalOutcome out;
  if (pid < 0) return out;
  if (errorsToPipe) ::close(pipeFDs[1]);
  std::vector<pollfd> fds{{master, POLLIN, 0}};
  if (errorsToPipe) fds.push_back({pipeFDs[0], POLLIN, 0});
  std::string* sinks[] = {&out.terminal, &out.errors};
  size_t open = fds.size();
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      // The end of a pipe, or EIO once no process holds the terminal.
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Every drawing of the status line ("\r" text "\x1b[K") is taken away by
// the next one or by an erase ("\r\x1b[K") before anything else is
// written, and the output does not end on one. Returns the first fault.
std::string lineFault(const std::string& out) {
  size_t at = 0;
  while ((at = out.find("\x1b[K", at)) != std::string::npos) {
    size_t start = out.rfind('\r', at);
    at += 3;
    if (start == std::string::npos || out.find('\n', start) < at) return "an erase without a carriage return";
    if (start + 1 == at - 3) continue;  // an erase
    if (at == out.size()) return "the output ends on the status line";
    if (out[at] != '\r') return "the status line is followed by: " + out.substr(at, 40);
  }
  return "";
}

// The output without the status line's drawings and erases.
std::string withoutLine(const std::string& out) {
  std::string rest;
  size_t from = 0, at;
  while ((at = out.find("\x1b[K", from)) != std::string::npos) {
    size_t start = out.rfind('\r', at);
    rest += out.substr(from, start - from);
    from = at + 3;
  }
  return rest + out.substr(from);
}

// What a terminal shows of text written to it: line feeds as CR LF.
std::string onTerminal(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class InstallProgressTest : public ::testing::Test {
 protected:
  // A copy of project of its own with a cache of its own, so that every
  // install fetches everything from the slow registry.
  std::vector<std::string> fresh(const std::string& name, const std::string& project = "webapp") {
    copyProject(t, project, name);
    std::string manifest = t.read(name + "/package.json");
    manifest.replace(manifest.rfind('}'), 1, ",\n  \"scripts\": {\"postinstall\": \"echo root-script-ran\"}\n}");
    t.write(name + "/package.json", manifest);
    std::vector<std::string> env = environment(t, registry.url());
    for (std::string& e : env) {
      if (e.starts_with("XDG_CACHE_HOME=")) e = "XDG_CACHE_HOME=" + t.path("cache-" + name);
    }
    env.push_back("TERM=xterm");
    return env;
  }

  TempTree t;
  // Slow enough that resolving and fetching each outlast the line's first
  // drawing.
  Registry registry{kSource + "/tests/fixtures/registry", 150};
};

TEST_F(InstallProgressTest, ATerminalSeesTheLineClearedBeforeTheReport) {
  Outcome piped = runZelk({"install"}, t.path("piped"), fresh("piped"));
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_THAT(piped.err + piped.out, Not(HasSubstr("\x1b")));

  TerminalOutcome o = runOnTerminal({"install"}, t.path("app"), fresh("app"));
  ASSERT_EQ(o.code, 0) << o.terminal;
  EXPECT_THAT(o.terminal, HasSubstr("\rresolving ")) << o.terminal;
  EXPECT_THAT(o.terminal, HasSubstr("\rfetching ")) << o.terminal;
  EXPECT_THAT(o.terminal, HasSubstr(" MiB\x1b[K")) << o.terminal;
  EXPECT_EQ(lineFault(o.terminal), "") << o.terminal;
  // Apart from the line, the terminal shows byte for byte what a pipe
  // gets: the project's own script and the report.
  EXPECT_THAT(piped.err, HasSubstr("root-script-ran\n"));
  EXPECT_EQ(withoutLine(o.terminal), onTerminal(piped.err + piped.out));
}

TEST_F(InstallProgressTest, NoLineOnAPipeWithJSONOrInCI) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    bool errorsToPipe;
  } cases[] = {
      {"json", {"install", "--json"}, {}, false},
      {"ci", {"install"}, {"CI=true"}, false},
      {"off", {"install"}, {"ZELK_PROGRESS=0"}, false},
      {"pipe", {"install"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A smaller project, which still resolves for longer than the line
    // waits before it shows.
    std::vector<std::string> env = fresh(c.name, "scripts");
    env.insert(env.end(), c.extraEnv.begin(), c.extraEnv.end());
    TerminalOutcome o = runOnTerminal(c.args, t.path(c.name), env, c.errorsToPipe);
    ASSERT_EQ(o.code, 0) << o.terminal << o.errors;
    EXPECT_THAT(o.terminal + o.errors, Not(HasSubstr("\x1b[K")));
    EXPECT_EQ(withoutLine(o.terminal), o.terminal);
    EXPECT_THAT(o.terminal + o.errors, HasSubstr("root-script-ran"));
  }
}

// A dependency's script writes to the terminal itself: the line stays away
// while it runs and never stands before its output.
class InstallProgressScriptTest : public HandMadeRegistryTest {};

TEST_F(InstallProgressScriptTest, TheLineStaysAwayWhileADependencyScriptRuns) {
  reg.publish("dep", "1.0.0", R"(, "scripts": {"postinstall": "sleep 1; echo dep-script-ran"})");
  serve(300);
  t.write("app/package.json",
          R"({"name": "app", "dependencies": {"dep": "^1.0.0"}, "allowScripts": {"dep": true}})");
  env.push_back("TERM=xterm");
  TerminalOutcome o = runOnTerminal({"install"}, t.path("app"), env);
  ASSERT_EQ(o.code, 0) << o.terminal;
  EXPECT_THAT(o.terminal, ::testing::ContainsRegex("\r(resolving|fetching)"))
      << "the install was too quick to show the line";
  EXPECT_THAT(o.terminal, HasSubstr("\r\ndep-script-ran\r\n"));
  EXPECT_EQ(lineFault(o.terminal), "") << o.terminal;
}

}  // namespace
}  // namespace zelk::e2e
