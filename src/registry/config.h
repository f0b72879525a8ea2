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

// One bearer token bound to a host and a path prefix. Its text form is the
// .npmrc line that would define it, with the token replaced.
class Credential {
 public:
  Credential() = default;
  Credential(std::string host, std::string path, std::string token, bool global)
      : Host(std::move(host)), Path(std::move(path)), token_(std::move(token)), global_(global) {}

  std::string String() const { return "//" + Host + Path + ":_authToken=[REDACTED]"; }

  std::string Host;  // host with its port when one is written; compared without regard to case
  std::string Path;  // escaped path prefix; begins and ends with "/"

  // Module-private: the secret itself, and whether it came from a bare
  // _authToken line and follows the default registry.
  const std::string& token() const { return token_; }
  bool global() const { return global_; }

 private:
  std::string token_;
  bool global_ = false;
};

// Looks up an environment variable: its value, or nothing when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

struct Config {
  // The default registry; absent only when the build has none.
  std::optional<platform::URL> Registry;
  // Registry per scope; the key keeps its "@".
  std::map<std::string, platform::URL> Scopes;
  std::vector<Credential> Credentials;
  // Whether this configuration chose its default registry itself.
  bool registrySet = false;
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
  // What the user should hear about the configuration, one line each,
  // without "zelk: warning: ".
  std::vector<std::string> Warnings;

  // The registry that serves a package, as a copy.
  platform::URL RegistryFor(std::string_view name) const;
  // The token configured for a URL, or empty.
  std::string TokenFor(const platform::URL& url) const;
  // Every non-empty token, longest first.
  std::vector<std::string> sortedCredentialSecrets() const;

  void merge(const Config& other);
  void retargetGlobalCredentials();
};

// The built-in default: the build's registry, no scopes, no credentials.
Result<Config> NewConfig();
// Parses one .npmrc text. Without lookup, no environment variable is set.
Result<Config> ParseConfig(Reader& reader, const Lookup& lookup = nullptr);
Result<Config> ParseConfig(std::string_view text, const Lookup& lookup = nullptr);
// The configuration in force for a command working in dir: the built-in
// default, the user file, the project file, then NPM_CONFIG_REGISTRY,
// ZELK_FETCH_TIMEOUT and ZELK_FETCH_MIN_SPEED.
// environment holds name=value entries and is the only environment read.
Result<Config> LoadConfig(std::string_view dir, const std::vector<std::string>& environment);

// A registry URL: absolute http(s), a host, no user information; query and
// fragment dropped; the path ends with "/".
Result<platform::URL> parseRegistryURL(std::string_view text);
Result<std::string> expandEnvironment(std::string_view text, const Lookup& lookup);
// The .npmrc that a project in dir reads, or empty.
std::string nearestConfig(std::string_view dir);

}  // namespace zelk::registry
