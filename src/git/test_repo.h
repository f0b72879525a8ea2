#pragma once

// Test helpers: git repositories made in a test, and git daemon serving
// them on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "git/command.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::git::testing {

// A repository in dir on branch main, committed to by a fixed author.
class Repo {
 public:
  explicit Repo(std::string dir) : dir_(std::move(dir)) {
    (void)platform::MkdirAll(dir_, 0755);
    run({"init", "--quiet", "--initial-branch=main"});
  }
  const std::string& Dir() const { return dir_; }
  std::string URL() const { return "file://" + dir_; }

  void Write(const std::string& path, const std::string& text) {
    std::string full = platform::Join(dir_, path);
    (void)platform::MkdirAll(platform::Dir(full), 0755);
    (void)platform::WriteFile(full, text, 0644);
  }
  // Commits every change; returns the commit.
  std::string Commit(const std::string& message) {
    run({"add", "--all"});
    run({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false", "commit",
         "--quiet", "--message", message});
    return Head();
  }
  std::string Head() { return trimmed(run({"rev-parse", "HEAD"})); }
  void Tag(const std::string& name, bool annotated) {
    if (annotated) {
      run({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "tag.gpgsign=false", "tag",
           "--annotate", "--message", name, name});
    } else {
      run({"tag", name});
    }
  }
  std::string Git(const std::vector<std::string>& args) { return run(args); }

 private:
  static std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }
  std::string run(const std::vector<std::string>& args) {
    auto out = Run(Context(), dir_, args);
    if (!out.ok()) {
      const CommandError* e = As<CommandError>(out.error());
      ADD_FAILURE() << out.error().Message() << ": " << (e ? e->Stderr : "");
      return {};
    }
    return *out;
  }
  std::string dir_;
};

// A free TCP port on 127.0.0.1 at the time of asking.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// git daemon serving every repository below base on 127.0.0.1, stopped
// when the object goes. Available() is false when git daemon cannot run
// here; tests skip then.
class Daemon {
 public:
  explicit Daemon(const std::string& base) {
    port_ = freePort();
    if (port_ == 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string basePath = "--base-path=" + base;
      std::string port = "--port=" + std::to_string(port_);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("git", "git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", port.c_str(),
               basePath.c_str(), base.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return;
    for (int i = 0; i < 100 && !ready_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ready_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Available() const { return ready_; }
  std::string URL(const std::string& relative) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + relative;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace zelk::git::testing
