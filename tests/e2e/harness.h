#pragma once

// Runs the built zelk executable as a child process and captures what it
// does: exit code, standard output and standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelk::e2e {

namespace fs = std::filesystem;

// A temporary directory removed with everything in it at the end.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "zelk-e2e-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    // Passable by all, as a project directory is: under root, dependency
    // scripts run as another user, who must reach the project.
    ::chmod(pattern.c_str(), 0755);
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

  void write(const std::string& rel, const std::string& content) const {
    fs::path file = root_ / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool exists(const std::string& rel) const { return fs::exists(root_ / rel); }

 private:
  fs::path root_;
};

struct Outcome {
  int code = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// One zelk process; its output goes to files beside the test's tree.
class Process {
 public:
  enum StdinMode { kStdinNull, kStdinClosed };

  // env empty means the test's own environment. Standard input is the null
  // device, or closed.
  Process(const std::vector<std::string>& args, const std::string& dir, const std::vector<std::string>& env = {},
          StdinMode stdinMode = kStdinNull) {
    capture_ = fs::temp_directory_path() / ("zelk-e2e-out-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter()++));
    fs::create_directories(capture_);
    std::string out = (capture_ / "out").string();
    std::string err = (capture_ / "err").string();
    std::vector<std::string> argv = {ZELK_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> cenv;
    for (std::string& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(n, 0);
      if (stdinMode == kStdinClosed) ::close(0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(cargv[0], cargv.data(), env.empty() ? ::environ : cenv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(capture_, ec);
  }

  pid_t pid() const { return pid_; }

  Outcome wait() {
    Outcome o;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(capture_ / "out");
    o.err = slurp(capture_ / "err");
    return o;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  fs::path capture_;
};

inline Outcome runZelk(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env = {}) {
  return Process(args, dir, env).wait();
}

// Polls cond every 10 ms until it holds or timeout passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The state letter and process group of a process, from /proc; state 0
// when the process is gone.
struct ProcStat {
  char state = 0;
  long group = 0;
};

inline ProcStat procStat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return {};
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  ProcStat out;
  long ppid = 0;
  fields >> out.state >> ppid >> out.group;
  return out;
}

inline char processState(pid_t pid) { return procStat(std::to_string(pid)).state; }

// Whether a process is still alive (a zombie waiting to be reaped counts
// as gone: it runs nothing any more).
inline bool alive(pid_t pid) {
  char state = processState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// How many processes of a process group are alive.
inline int liveInGroup(pid_t group) {
  int live = 0;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat s = procStat(name);
    if (s.group == group && s.state != 0 && s.state != 'Z' && s.state != 'X') ++live;
  }
  return live;
}

}  // namespace zelk::e2e
