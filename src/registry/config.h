#pragma once

// Which registry serves a package and which bearer token goes with a
// request, as configured by .npmrc files and the environment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "platform/url.h"

namespace zelk::registry {

// The credentials bound to a host and a path prefix: a bearer token, basic
// authentication (_auth, or username with a base64 _password) and client
// certificate files. Its text form is the .npmrc line that would define it,
// with the secret replaced.
class Credential {
 public:
  Credential() = default;
  Credential(std::string host, std::string path, std::string token, bool global)
      : Host(std::move(host)), Path(std::move(path)), token_(std::move(token)), global_(global) {}

  std::string String() const;

  std::string Host;  // host with its port when one is written; compared without regard to case
  std::string Path;  // escaped path prefix; begins and ends with "/"
  // Client certificate and key files for TLS connections to this host.
  std::string CertFile, KeyFile;

  // Module-private: the secrets themselves, and whether they came from
  // bare lines and follow the default registry.
  const std::string& token() const { return token_; }
  // "user:password" in base64, as an Authorization: Basic header carries
  // it; empty without basic authentication.
  std::string basic() const;
  bool global() const { return global_; }
  // Every text that must never be shown: the token, the basic pair in
  // base64 and the password in both forms.
  std::vector<std::string> secrets() const;
  // Sets the named field (_authToken, _auth, username, _password, certfile,
  // keyfile); an error names what is wrong without the value.
  Status set(std::string_view field, std::string value);
  // Takes every field the other one has.
  void absorb(const Credential& other);

 private:
  std::string token_;
  std::string auth_;      // _auth: base64 of "user:password"
  std::string username_;  // username, with _password (base64) below
  std::string password_;
  bool global_ = false;
};

// A proxy for registry requests, as a URL; its user information is secret.
struct ProxySettings {
  std::optional<std::string> HTTP;   // proxy
  std::optional<std::string> HTTPS;  // https-proxy
  std::optional<std::string> None;   // noproxy: hosts reached directly, comma-separated
};

// How registry connections are secured: certificate authorities added to
// the system's (cafile, ca, NODE_EXTRA_CA_CERTS), the bundle that replaces
// the system's (SSL_CERT_FILE), whether certificates are checked
// (strict-ssl) and an inline client certificate for every host (cert, key).
struct TLSSettings {
  std::optional<std::string> CAFile;
  std::optional<std::vector<std::string>> CA;
  std::optional<bool> Strict;
  std::optional<std::string> Cert, Key;
  // Set by LoadConfig: the PEM text of every added authority, and the
  // replacement bundle's path.
  std::string ExtraPEM;
  std::string Bundle;
};

// Looks up an environment variable: its value, or nothing when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

struct Config {
  // The default registry; absent only when the build has none.
  std::optional<platform::URL> Registry;
  // Registry per scope; the key keeps its "@".
  std::map<std::string, platform::URL> Scopes;
  std::vector<Credential> Credentials;
  // Whether this configuration chose its default registry, and its fetch
  // timeout, itself.
  bool registrySet = false;
  bool fetchTimeoutSet = false;
  // A registry transfer that moves no byte for this long is stopped and
  // tried again; zero waits forever. ZELK_FETCH_TIMEOUT in seconds.
  std::chrono::seconds FetchTimeout{60};
  // A registry transfer that moves fewer bytes per second than this over
  // a whole FetchTimeout is stopped and tried again too; zero lets it
  // crawl. ZELK_FETCH_MIN_SPEED in bytes per second.
  size_t MinimumSpeed = 1024;
  // min-release-age, in days: versions published less long ago are not
  // chosen.
  std::optional<std::chrono::minutes> MinimumReleaseAge;
  // max-unpacked-size, in bytes or with a k, m or g suffix (KiB, MiB,
  // GiB): the most one package may unpack to.
  std::optional<uint64_t> MaxUnpackedSize;
  // hoist, hoist-pattern and public-hoist-pattern (a list: "key=glob" sets
  // one, each "key[]=glob" line adds one): which packages an install also
  // links by name for undeclared lookups. Absent when no file sets them.
  std::optional<bool> Hoist;
  std::optional<std::vector<std::string>> HoistPattern;
  std::optional<std::vector<std::string>> PublicHoistPattern;
  // node-linker: "isolated" or "hoisted", the layout of the trees.
  std::optional<std::string> NodeLinker;
  TLSSettings TLS;
  ProxySettings Proxy;
  // ignore-scripts: run no lifecycle script, the project's own included.
  std::optional<bool> IgnoreScripts;
  // save-exact and save-prefix: how add writes the version it chose.
  std::optional<bool> SaveExact;
  std::optional<std::string> SavePrefix;
  // engine-strict: a dependency whose engines exclude this node is an error.
  std::optional<bool> EngineStrict;
  // fetch-retries: how often a failed registry request is repeated.
  std::optional<int> FetchRetries;
  // maxsockets: connections open at once to registries.
  std::optional<int> MaxSockets;
  // Keys known to npm or pnpm that zelk does not honour; each is warned of
  // once by LoadConfig.
  std::vector<std::string> Unsupported;
  // What the user should hear about the configuration, one line each,
  // without "zelk: warning: ".
  std::vector<std::string> Warnings;

  // The registry that serves a package, as a copy.
  platform::URL RegistryFor(std::string_view name) const;
  // The token configured for a URL, or empty.
  std::string TokenFor(const platform::URL& url) const;
  // The Authorization header value for a URL ("Bearer ..." or "Basic
  // ..."), or empty.
  std::string AuthorizationFor(const platform::URL& url) const;
  // The client certificate and key files for a URL's host, or empty.
  std::pair<std::string, std::string> CertificateFor(const platform::URL& url) const;
  // The proxy a request to url goes through; empty leaves the choice to
  // the transport's own defaults.
  std::string ProxyFor(const platform::URL& url) const;
  // Every secret (tokens, passwords, proxy passwords), longest first.
  std::vector<std::string> sortedCredentialSecrets() const;

  void merge(const Config& other);
  void retargetGlobalCredentials();
};

// The built-in default: the build's registry, no scopes, no credentials.
Result<Config> NewConfig();
// Parses one .npmrc text. Without lookup, no environment variable is set.
Result<Config> ParseConfig(Reader& reader, const Lookup& lookup = nullptr);
Result<Config> ParseConfig(std::string_view text, const Lookup& lookup = nullptr);
// The configuration in force for a command working in dir, later sources
// winning: the built-in default, the global file (npm_config_globalconfig),
// the user file (npm_config_userconfig, else ~/.npmrc), the project file,
// then npm_config_<key> variables of any case, ZELK_FETCH_TIMEOUT and
// ZELK_FETCH_MIN_SPEED.
// environment holds name=value entries and is the only environment read.
Result<Config> LoadConfig(std::string_view dir, const std::vector<std::string>& environment);

// A registry URL: absolute http(s), a host, no user information; query and
// fragment dropped; the path ends with "/".
Result<platform::URL> parseRegistryURL(std::string_view text);
Result<std::string> expandEnvironment(std::string_view text, const Lookup& lookup);
// The .npmrc that a project in dir reads, or empty.
std::string nearestConfig(std::string_view dir);

}  // namespace zelk::registry
