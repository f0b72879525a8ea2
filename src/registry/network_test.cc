// The client on company networks, configured as users configure npm: its
// own certificate authorities, proxies, basic authentication and client
// certificates, each through LoadConfig against servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "registry/client.h"
#include "registry/errors.h"
#include "registry/test_server.h"

namespace zelk::registry {
namespace {

using testing::ConnectProxy;
using testing::TestServer;
using testing::tlsServer;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A project with its .npmrc, and the client its configuration makes.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    auto made = platform::TempDir::Make("", "zelk-network-*");
    ASSERT_TRUE(made.ok());
    dir.emplace(std::move(*made));
    project = platform::Join(dir->Path(), "project");
    ASSERT_TRUE(platform::MkdirAll(project, 0755).ok());
  }

  // The package document of pkg, fetched with the configuration that npmrc
  // and the variables make; warnings collects what the user would hear.
  Result<std::string> fetch(const std::string& npmrc, std::vector<std::string> environment = {}) {
    EXPECT_TRUE(platform::WriteFile(platform::Join(project, ".npmrc"), npmrc, 0644).ok());
    environment.push_back("HOME=" + dir->Path());
    auto config = LoadConfig(project, environment);
    if (!config.ok()) return config.error();
    warnings = config->Warnings;
    Client client(std::move(*config));
    client.RetryDelay = std::chrono::milliseconds(1);
    return client.GetPackage(ctx, "pkg");
  }

  Context ctx;
  std::optional<platform::TempDir> dir;
  std::string project;
  std::vector<std::string> warnings;
};

void servePackage(TestServer& server) {
  server->Get("/pkg", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"name":"pkg","auth":")" + req.get_header_value("Authorization") + R"("})", "application/json");
  });
}

// Authorities are added to the trust from .npmrc (a file, inline text with
// "\n" for each newline), from npm_config_ variables and from
// NODE_EXTRA_CA_CERTS; strict-ssl=false drops the check, and says so.
TEST_F(NetworkTest, CertificateAuthoritiesAddToTheTrust) {
  tlsServer made;
  ASSERT_TRUE(made.server) << "openssl could not make test certificates";
  servePackage(*made.server);
  made.server->Start();
  const std::string registry = "registry=" + made.server->URL("/") + "\n";
  std::string pem = readText(made.certs.CA);
  std::string inline_;
  for (char c : pem) inline_ += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string strictWarning =
      "strict-ssl is false: registry certificates are not checked, so anyone on the network can pose as a registry";

  struct {
    std::string name, npmrc;
    std::vector<std::string> environment;
    bool trusted;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no authority", "", {}, false, {}},
      {"cafile", "cafile=" + made.certs.CA + "\n", {}, true, {}},
      {"inline ca", "ca=\"" + inline_ + "\"\n", {}, true, {}},
      {"ca list", "ca[]=\"" + inline_ + "\"\n", {}, true, {}},
      {"lower-case variable", "", {"npm_config_cafile=" + made.certs.CA}, true, {}},
      {"upper-case variable", "", {"NPM_CONFIG_CAFILE=" + made.certs.CA}, true, {}},
      {"NODE_EXTRA_CA_CERTS", "", {"NODE_EXTRA_CA_CERTS=" + made.certs.CA}, true, {}},
      {"SSL_CERT_FILE", "", {"SSL_CERT_FILE=" + made.certs.CA}, true, {}},
      {"strict-ssl=false", "strict-ssl=false\n", {}, true, {strictWarning}},
      {"strict-ssl from a variable", "", {"npm_config_strict_ssl=false"}, true, {strictWarning}},
      {"missing NODE_EXTRA_CA_CERTS", "", {"NODE_EXTRA_CA_CERTS=" + dir->Path() + "/none.pem"}, false,
       {"NODE_EXTRA_CA_CERTS: open " + dir->Path() + "/none.pem: no such file or directory; no certificate is added from it"}},
  };
  for (const auto& c : cases) {
    auto body = fetch(registry + c.npmrc, c.environment);
    if (c.trusted) {
      EXPECT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    } else {
      ASSERT_FALSE(body.ok()) << c.name;
      EXPECT_NE(As<TransportError>(body.error()), nullptr) << c.name << ": " << body.error().Message();
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }

  auto missing = fetch(registry + "cafile=" + dir->Path() + "/none.pem\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "cafile " + dir->Path() + "/none.pem: open " + dir->Path() + "/none.pem: no such file or directory");
}

// proxy and https-proxy from .npmrc carry requests through a CONNECT
// tunnel, noproxy names hosts reached directly, the environment's variables
// come second, and a proxy's password never shows.
TEST_F(NetworkTest, ProxiesFromTheConfiguration) {
  tlsServer made;
  ASSERT_TRUE(made.server) << "openssl could not make test certificates";
  servePackage(*made.server);
  made.server->Start();
  ConnectProxy proxy;
  const std::string base = "registry=" + made.server->URL("/") + "\ncafile=" + made.certs.CA + "\n";
  const std::string via = "http://user:proxy-secret-77@127.0.0.1:" + std::to_string(proxy.Port());
  // A port nothing listens on.
  TestServer closed;
  closed.Start();
  const std::string dead = "http://user:proxy-secret-77@127.0.0.1:" + std::to_string(closed.Port());
  closed.Stop();

  struct {
    std::string name, npmrc;
    std::vector<std::string> environment;
    bool tunnelled;
  } cases[] = {
      {"https-proxy", "https-proxy=" + via + "\n", {}, true},
      {"proxy serves https too", "proxy=" + via + "\n", {}, true},
      {"https-proxy before proxy", "https-proxy=" + via + "\nproxy=" + dead + "\n", {}, true},
      {"the file before the environment", "https-proxy=" + via + "\n", {"HTTPS_PROXY=" + dead}, true},
      {"the environment as fallback", "", {"https_proxy=" + via}, true},
      {"a variable", "", {"npm_config_https_proxy=" + via}, true},
      {"noproxy", "https-proxy=" + dead + "\nnoproxy=example.test,127.0.0.1\n", {}, false},
      {"NO_PROXY as fallback", "https-proxy=" + dead + "\n", {"NO_PROXY=127.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    int before = proxy.Tunnels();
    auto body = fetch(base + c.npmrc, c.environment);
    EXPECT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(proxy.Tunnels() - before, c.tunnelled ? 1 : 0) << c.name;
  }

  auto failed = fetch(base + "https-proxy=" + dead + "\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().find("proxy-secret-77"), std::string::npos) << failed.error().Message();
  auto invalid = fetch(base + "proxy=ftp://user:proxy-secret-77@p.test/\n");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "parse " + platform::Join(project, ".npmrc") +
                                           ": .npmrc line 3: proxy: expected an http, https or socks proxy URL");
}

// _auth, and username with a base64 _password, go as basic authentication
// to their host only; the server's echo of them is redacted.
TEST_F(NetworkTest, BasicAuthenticationGoesToItsHostOnly) {
  TestServer server;
  servePackage(server);
  server->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error":"refused )" + req.get_header_value("Authorization") + R"("})", "application/json");
  });
  server.Start();
  const std::string host = "//127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string pair = platform::EncodeBase64("ann:pass-secret-9");
  const std::string password = platform::EncodeBase64("pass-secret-9");
  const std::string sent = "Basic " + pair;

  struct {
    std::string name, registry, npmrc;
    std::vector<std::string> environment;
    std::string want;
  } cases[] = {
      {"_auth for the host", server.URL("/"), host + ":_auth=" + pair + "\n", {}, sent},
      {"username and _password", server.URL("/"), host + ":username=ann\n" + host + ":_password=" + password + "\n", {},
       sent},
      {"bare _auth follows the registry", server.URL("/"), "_auth=" + pair + "\n", {}, sent},
      {"_auth from a variable", server.URL("/"), "", {"npm_config__auth=" + pair}, sent},
      {"another host hears nothing", server.URL("/", "localhost"), host + ":_auth=" + pair + "\n", {}, ""},
      {"a token comes first", server.URL("/"), host + ":_auth=" + pair + "\n" + host + ":_authToken=tok\n", {},
       "Bearer tok"},
  };
  for (const auto& c : cases) {
    auto body = fetch("registry=" + c.registry + "\n" + c.npmrc, c.environment);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(*body, R"({"name":"pkg","auth":")" + c.want + R"("})") << c.name;
  }

  EXPECT_TRUE(platform::WriteFile(platform::Join(project, ".npmrc"),
                                  "registry=" + server.URL("/") + "\n" + host + ":_auth=" + pair + "\n", 0644)
                  .ok());
  auto config = LoadConfig(project, {"HOME=" + dir->Path()});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Credentials[0].String(), host + ":_auth=[REDACTED]");
  Client client(std::move(*config));
  auto refused = client.GetPackage(ctx, "echo");
  ASSERT_FALSE(refused.ok());
  std::string message = refused.error().Message();
  EXPECT_NE(message.find("refused Basic [REDACTED]"), std::string::npos) << message;
  EXPECT_EQ(message.find("pass-secret-9"), std::string::npos) << message;
}

// //host/:certfile and :keyfile present a client certificate to that host.
TEST_F(NetworkTest, ClientCertificatePerHost) {
  tlsServer made(true);
  ASSERT_TRUE(made.server) << "openssl could not make test certificates";
  auto [cert, key] = made.ClientCertificate();
  ASSERT_FALSE(cert.empty()) << "openssl could not make a client certificate";
  servePackage(*made.server);
  made.server->Start();
  const std::string base = "registry=" + made.server->URL("/") + "\ncafile=" + made.certs.CA + "\n";
  const std::string host = "//127.0.0.1:" + std::to_string(made.server->Port()) + "/";

  EXPECT_FALSE(fetch(base).ok());
  EXPECT_FALSE(fetch(base + "//localhost:1/:certfile=" + cert + "\n//localhost:1/:keyfile=" + key + "\n").ok());
  auto body = fetch(base + host + ":certfile=" + cert + "\n" + host + ":keyfile=" + key + "\n");
  EXPECT_TRUE(body.ok()) << body.error().Message();
}

}  // namespace
}  // namespace zelk::registry
