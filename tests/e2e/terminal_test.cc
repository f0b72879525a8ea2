// zelk run in a terminal: an interactive shell (bash with job control) runs
// in a pseudo-terminal, and the test types into it as a user would.

#include <pty.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace zelk::e2e {
namespace {

using namespace std::chrono_literals;

// An interactive bash in a fresh pseudo-terminal, started in dir.
class Terminal {
 public:
  explicit Terminal(const std::string& dir) {
    std::string path = std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::string> env = {path, "PS1=$ ", "PS2=", "TERM=dumb", "HOME=" + dir, "HISTFILE=/dev/null"};
    std::vector<char*> cenv;
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    char bash[] = "/bin/bash", norc[] = "--norc", noprofile[] = "--noprofile", interactive[] = "-i";
    char* argv[] = {bash, norc, noprofile, interactive, nullptr};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, cenv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
    EXPECT_TRUE(expect("$ ")) << "no prompt";
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(std::string_view keys) { ASSERT_EQ(::write(fd_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads the terminal until text appears after what earlier calls
  // matched; the search then goes on behind it.
  bool expect(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t found = output_.find(text, matched_);
      if (found != std::string::npos) {
        matched_ = found + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the terminal never showed " << text << "; it shows:\n" << output_;
    return false;
  }

  // The text between the last match and the next line end.
  std::string restOfLine() {
    size_t start = matched_;
    if (!expect("\r\n")) return "";
    return output_.substr(start, matched_ - 2 - start);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  size_t matched_ = 0;
};

// One package with the scripts of these tests. Each prints its name in
// brackets once it runs: the banner shows the command text, so the bracketed
// name appears only when the script itself prints it.
class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("package.json", R"({"name":"app","scripts":{
      "ask":"echo \"[$npm_lifecycle_event] $$\"; read line; echo \"got:$line\"",
      "key":"stty raw -echo; echo \"[$npm_lifecycle_event]\"; k=$(dd bs=1 count=1 2>/dev/null); stty sane; echo \"key:$k\"",
      "quiet":"stty -echo; stty echo; echo \"[$npm_lifecycle_event]\"",
      "serve":"sleep 600 & echo \"[$npm_lifecycle_event] $$\"; wait"}})");
  }
  std::string zelk() const { return std::string(ZELK_EXECUTABLE); }

  TempTree t_;
};

// Reading the terminal or changing its modes stops a script outside the
// terminal's foreground group; these ran only once zelk handed it over.
TEST_F(TerminalRun, ScriptsReadAndConfigureTheTerminal) {
  struct {
    const char* script;
    const char* keys;  // typed once the script runs
    const char* shows;  // null: nothing beyond the bracketed name
  } cases[] = {
      {"ask", "typed line\n", "got:typed line"},
      {"key", "x", "key:x"},
      {"quiet", "", nullptr},
  };
  Terminal term(t_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    term.type(zelk() + " run " + c.script + "; echo \"exit=$?\"\n");
    ASSERT_TRUE(term.expect(std::string("[") + c.script + "]"));
    term.type(c.keys);
    if (c.shows != nullptr) {
      ASSERT_TRUE(term.expect(c.shows));
    }
    ASSERT_TRUE(term.expect("exit=0"));
    ASSERT_TRUE(term.expect("$ "));
  }
}

TEST_F(TerminalRun, CtrlCInterruptsTheScriptsGroup) {
  Terminal term(t_.path());
  term.type(zelk() + " run serve; echo \"exit=$?\"\n");
  ASSERT_TRUE(term.expect("[serve] "));
  pid_t group = std::atoi(term.restOfLine().c_str());
  ASSERT_GT(liveInGroup(group), 0);
  term.type("\x03");
  EXPECT_TRUE(term.expect("zelk: error: interrupted\r\n"));
  EXPECT_TRUE(term.expect("exit=130"));
  // The background sleep ignores SIGINT, as every job a script starts with
  // & does; it goes with the rest of the group.
  EXPECT_TRUE(eventually([&] { return liveInGroup(group) == 0; }, 5s)) << "a process of the script survived";
}

TEST_F(TerminalRun, CtrlZStopsTheScriptAndFgResumesIt) {
  Terminal term(t_.path());
  term.type(zelk() + " run ask\n");
  ASSERT_TRUE(term.expect("[ask] "));
  pid_t script = std::atoi(term.restOfLine().c_str());
  term.type("\x1a");
  ASSERT_TRUE(term.expect("Stopped"));
  EXPECT_TRUE(term.expect("$ "));
  // The script stopped with zelk and writes nothing over the prompt.
  EXPECT_EQ(processState(script), 'T');
  term.type("fg\n");
  ASSERT_TRUE(term.expect("run ask\r\n"));  // bash names the job it continues
  term.type("after fg\n");
  EXPECT_TRUE(term.expect("got:after fg"));
  EXPECT_TRUE(term.expect("$ "));
  term.type("echo \"exit=$?\"\n");
  EXPECT_TRUE(term.expect("exit=0"));
}

}  // namespace
}  // namespace zelk::e2e
