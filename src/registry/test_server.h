#pragma once

// Servers for the registry client's tests: programmable HTTP and HTTPS
// servers on 127.0.0.1 (cpp-httplib), a certificate authority made at test
// time, and a CONNECT proxy.

// The system's httplib library is built with TLS, zlib and brotli support;
// the test target defines the same switches.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp.h"

namespace zelk::registry::testing {

// A server running on its own thread until the object goes.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~TestServer() { Stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int Port() const { return port_; }
  // A URL on this server; host may be "127.0.0.1" or "localhost" (two
  // hosts as far as credentials and redirects go).
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    bool tls = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, written into dir by the openssl command.
struct TestCertificates {
  std::string CA, Cert, Key;
  static TestCertificates Make(const std::string& dir) {
    TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    std::string script =
        "set -e; cd '" + dir + "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zelk-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf 2>/dev/null";
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) c.CA.clear();
    return c;
  }
};

// A TLS server on 127.0.0.1 with a certificate authority of its own.
struct tlsServer {
  std::optional<platform::TempDir> dir;
  TestCertificates certs;
  std::unique_ptr<TestServer> server;  // none when the certificates could not be made

  // With clientCA, the server asks for a client certificate signed by its
  // own authority and refuses connections without one.
  explicit tlsServer(bool clientCA = false) {
    auto made = platform::TempDir::Make("", "zelk-tls-*");
    if (!made.ok()) return;
    dir.emplace(std::move(*made));
    certs = TestCertificates::Make(dir->Path());
    if (certs.CA.empty()) return;
    server = std::make_unique<TestServer>(std::make_unique<httplib::SSLServer>(
        certs.Cert.c_str(), certs.Key.c_str(), clientCA ? certs.CA.c_str() : nullptr));
  }
  // A client certificate signed by the server's authority: its file and
  // its key's file, or empty paths when openssl fails.
  std::pair<std::string, std::string> ClientCertificate() const {
    std::string script = "set -e; cd '" + dir->Path() + "';"
                         "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client 2>/dev/null;"
                         "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2"
                         " 2>/dev/null";
    if (std::system(("sh -c \"" + script + "\"").c_str()) != 0) return {};
    return {dir->Path() + "/client.pem", dir->Path() + "/client.key"};
  }
};

// A forward proxy that understands CONNECT only, as clients use for HTTPS.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Tunnels() const { return tunnels_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      tunnel(client);
      ::close(client);
    }
  }
  void tunnel(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    int port = 0;
    if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d", &port) != 1 &&
        std::sscanf(head.c_str(), "CONNECT localhost:%d", &port) != 1) {
      return;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      return;
    }
    ++tunnels_;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      int ready = ::poll(fds, 2, 50);
      if (ready < 0 || stop_) break;
      if (ready == 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(upstream);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

}  // namespace zelk::registry::testing
