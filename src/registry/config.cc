#include "registry/config.h"

#include <unistd.h>

#include <algorithm>
#include <strings.h>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "zelk/build_config.h"

namespace zelk::registry {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Credential credentialForURL(const platform::URL& url, std::string token, bool global = false) {
  std::string path = url.RawPath.empty() ? "/" : url.RawPath;
  if (!path.ends_with('/')) path += '/';
  return Credential(url.Host(), std::move(path), std::move(token), global);
}

// The credential for the default registry, or for no host when there is none.
Credential globalCredential(const std::optional<platform::URL>& registry, std::string token) {
  if (!registry) return Credential("", "/", std::move(token), true);
  return credentialForURL(*registry, std::move(token), true);
}

void upsertCredential(std::vector<Credential>& list, Credential credential) {
  for (Credential& existing : list) {
    if (equalFold(existing.Host, credential.Host) && existing.Path == credential.Path) {
      existing = std::move(credential);
      return;
    }
  }
  list.push_back(std::move(credential));
}

Result<Credential> parseCredentialKey(std::string_view key, std::string token) {
  auto url = platform::ParseURL("https:" + std::string(key));
  if (!url.ok() || url->Hostname.empty()) return NewError("invalid auth token registry");
  return credentialForURL(*url, std::move(token));
}

std::map<std::string, std::string, std::less<>> environmentMap(const std::vector<std::string>& list) {
  std::map<std::string, std::string, std::less<>> env;
  for (const std::string& entry : list) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Reads lines from a Reader: LF ends a line and a CR before it is dropped.
class lineReader {
 public:
  explicit lineReader(Reader& reader) : reader_(reader) {}

  // The next line; nothing at the end of the text; an error when reading
  // fails or a line is too long.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t lf = buffer_.find('\n', start_);
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(start_, lf - start_);
        start_ = lf + 1;
        if (line.size() > kMaxLine) return tooLong();
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      if (buffer_.size() - start_ > kMaxLine) return tooLong();
      if (eof_) {
        if (start_ >= buffer_.size()) return std::optional<std::string>();
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[16384];
      size_t n = ZELK_TRY(reader_.Read(chunk, sizeof chunk));
      if (n == 0) eof_ = true;
      buffer_.append(chunk, n);
    }
  }

 private:
  static Error tooLong() { return NewError("line too long"); }

  Reader& reader_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
};

class stringReader final : public Reader {
 public:
  explicit stringReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, text_.size());
    std::copy_n(text_.data(), n, buffer);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// The pattern list a key names ("hoist-pattern", "public-hoist-pattern",
// each also with "[]"), made present; nothing for another key.
std::optional<std::vector<std::string>*> patternList(Config& config, std::string_view key) {
  if (key.ends_with("[]")) key.remove_suffix(2);
  std::optional<std::vector<std::string>>* list = key == "hoist-pattern"          ? &config.HoistPattern
                                                  : key == "public-hoist-pattern" ? &config.PublicHoistPattern
                                                                                  : nullptr;
  if (list == nullptr) return std::nullopt;
  if (!*list) list->emplace();
  return &**list;
}

// A count of bytes as written in a setting: digits, then optionally k, m
// or g (either case) for KiB, MiB or GiB; nothing for anything else.
std::optional<uint64_t> parseByteCount(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back() | 0x20) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = std::stoull(std::string(text));
  if (value > (uint64_t(1) << (62 - shift))) return std::nullopt;
  return value << shift;
}

// A query in a registry URL is where some put a token: it is never sent,
// and the user hears so, without the query itself.
void warnDroppedQuery(Config& config, std::string_view where, std::string_view text, const platform::URL& url) {
  size_t query = text.find('?');
  if (query == std::string_view::npos || query + 1 == text.size() || text[query + 1] == '#') return;
  config.Warnings.push_back(
      Sprintf("%s: the query of registry URL %s is dropped: zelk sends no query to a registry", where, url.Sanitized()));
}

// Handles one key=value line of a .npmrc.
Status applyLine(Config& config, int number, std::string_view line, const Lookup& lookup) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Errorf(".npmrc line %d: expected key=value", number);
  std::string_view key = TrimASCIISpace(line.substr(0, eq));
  std::string_view raw = trimQuotes(TrimASCIISpace(line.substr(eq + 1)));
  auto expanded = expandEnvironment(raw, lookup);
  if (!expanded.ok()) return Errorf(".npmrc line %d: %w", number, expanded.error());
  std::string value = std::move(*expanded);

  if (key == "registry") {
    auto url = parseRegistryURL(value);
    if (!url.ok()) return Errorf(".npmrc line %d: registry: %w", number, url.error());
    warnDroppedQuery(config, Sprintf(".npmrc line %d", number), value, *url);
    config.Registry = std::move(*url);
    config.registrySet = true;
  } else if (key.starts_with('@') && key.ends_with(":registry")) {
    std::string_view scope = key.substr(0, key.size() - std::string_view(":registry").size());
    if (scope.size() < 2 || scope.find('/', 1) != std::string_view::npos) {
      return Errorf(".npmrc line %d: invalid registry scope %q", number, scope);
    }
    auto url = parseRegistryURL(value);
    if (!url.ok()) return Errorf(".npmrc line %d: scope registry: %w", number, url.error());
    warnDroppedQuery(config, Sprintf(".npmrc line %d", number), value, *url);
    config.Scopes[std::string(scope)] = std::move(*url);
  } else if (key == "min-release-age") {
    auto age = value.find_first_not_of("0123456789") == std::string::npos ? ParseReleaseAge(value + "d") : std::nullopt;
    if (!age) return Errorf(".npmrc line %d: min-release-age: expected a number of days, got %q", number, value);
    config.MinimumReleaseAge = *age;
  } else if (key == "max-unpacked-size") {
    auto size = parseByteCount(value);
    if (!size || *size == 0) {
      return Errorf(".npmrc line %d: max-unpacked-size: expected a number of bytes (or with k, m or g), got %q", number,
                    value);
    }
    config.MaxUnpackedSize = *size;
  } else if (key == "hoist") {
    if (value != "true" && value != "false") return Errorf(".npmrc line %d: hoist: expected true or false, got %q", number, value);
    config.Hoist = value == "true";
  } else if (auto list = patternList(config, key)) {
    if (!key.ends_with("[]")) (*list)->clear();
    if (!value.empty()) (*list)->push_back(std::move(value));
  } else if (key == "_authToken") {
    if (value.empty()) return Errorf(".npmrc line %d: auth token is empty", number);
    upsertCredential(config.Credentials, globalCredential(config.Registry, std::move(value)));
  } else if (key.starts_with("//") && key.ends_with(":_authToken")) {
    if (value.empty()) return Errorf(".npmrc line %d: auth token is empty", number);
    auto credential = parseCredentialKey(key.substr(0, key.size() - std::string_view(":_authToken").size()),
                                         std::move(value));
    if (!credential.ok()) return Errorf(".npmrc line %d: %w", number, credential.error());
    upsertCredential(config.Credentials, std::move(*credential));
  }
  return Ok();
}

// A file above the project may be planted by someone else in a shared
// directory; only one owned by this user or by root is trusted.
bool trustedOwner(const std::string& path) {
  uid_t self = ::geteuid();
  for (auto info : {platform::Lstat(path), platform::Stat(path)}) {
    if (info.ok() && info->Owner != self && info->Owner != 0) return false;
  }
  return true;
}

}  // namespace

Result<platform::URL> parseRegistryURL(std::string_view text) {
  auto url = platform::ParseURL(text);
  if (!url.ok() || url->Scheme.empty() || url->Hostname.empty()) return NewError("expected an absolute HTTP(S) URL");
  if (url->Scheme != "http" && url->Scheme != "https") return Errorf("unsupported URL scheme %q", url->Scheme);
  if (url->HasUserInfo) return NewError("registry URL must not contain user information");
  url->Query.clear();
  url->Fragment.clear();
  if (!url->Path.ends_with('/')) url->Path += '/';
  if (!url->RawPath.ends_with('/')) url->RawPath += '/';
  return std::move(*url);
}

Result<std::string> expandEnvironment(std::string_view text, const Lookup& lookup) {
  std::string out;
  for (;;) {
    size_t open = text.find("${");
    if (open == std::string_view::npos) break;
    out += text.substr(0, open);
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) return NewError("unterminated environment substitution");
    std::string_view name = text.substr(open + 2, close - open - 2);
    if (name.empty()) return NewError("empty environment substitution");
    std::optional<std::string> value = lookup ? lookup(name) : std::nullopt;
    if (!value) return Errorf("environment variable %s is not set", name);
    out += *value;
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

Result<Config> NewConfig() {
  Config config;
  std::string_view builtin = build::kDefaultRegistry;
  if (!builtin.empty()) config.Registry = ZELK_TRY(parseRegistryURL(builtin));
  return config;
}

Result<Config> ParseConfig(Reader& reader, const Lookup& lookup) {
  Config config = ZELK_TRY(NewConfig());
  lineReader lines(reader);
  for (int number = 1;; ++number) {
    auto line = lines.next();
    if (!line.ok()) return Errorf("read .npmrc: %w", line.error());
    if (!*line) break;
    std::string_view text = TrimASCIISpace(**line);
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    ZELK_TRY(applyLine(config, number, text, lookup));
  }
  config.retargetGlobalCredentials();
  return config;
}

Result<Config> ParseConfig(std::string_view text, const Lookup& lookup) {
  stringReader reader(text);
  return ParseConfig(reader, lookup);
}

void Config::retargetGlobalCredentials() {
  std::vector<Credential> rebuilt;
  for (Credential& credential : Credentials) {
    if (credential.global()) {
      upsertCredential(rebuilt, globalCredential(Registry, credential.token()));
    } else {
      upsertCredential(rebuilt, std::move(credential));
    }
  }
  Credentials = std::move(rebuilt);
}

void Config::merge(const Config& other) {
  if (other.registrySet) {
    Registry = other.Registry;
    registrySet = true;
  }
  for (const auto& [scope, url] : other.Scopes) Scopes[scope] = url;
  if (other.MinimumReleaseAge) MinimumReleaseAge = other.MinimumReleaseAge;
  if (other.MaxUnpackedSize) MaxUnpackedSize = other.MaxUnpackedSize;
  if (other.Hoist) Hoist = other.Hoist;
  if (other.HoistPattern) HoistPattern = other.HoistPattern;
  if (other.PublicHoistPattern) PublicHoistPattern = other.PublicHoistPattern;
  Warnings.insert(Warnings.end(), other.Warnings.begin(), other.Warnings.end());
  for (const Credential& credential : other.Credentials) {
    if (credential.global() && !other.registrySet) {
      upsertCredential(Credentials, globalCredential(Registry, credential.token()));
    } else {
      upsertCredential(Credentials, credential);
    }
  }
}

platform::URL Config::RegistryFor(std::string_view name) const {
  if (name.starts_with('@')) {
    size_t slash = name.find('/');
    if (slash != std::string_view::npos && slash >= 2) {
      auto it = Scopes.find(std::string(name.substr(0, slash)));
      if (it != Scopes.end()) return it->second;
    }
  }
  if (Registry) return *Registry;
  auto builtin = NewConfig();
  if (builtin.ok() && builtin->Registry) return *builtin->Registry;
  return platform::URL();
}

std::string Config::TokenFor(const platform::URL& url) const {
  const Credential* best = nullptr;
  std::string host = url.Host();
  // The path as a server sees it once escapes are decoded and dot
  // segments resolved: "/npm/%2e%2e/other/" is no path below "/npm/".
  std::string resolved = platform::Clean(url.Path.empty() ? "/" : url.Path);
  if (url.Path.ends_with('/') && !resolved.ends_with('/')) resolved += '/';
  for (const Credential& credential : Credentials) {
    if (!equalFold(credential.Host, host) || !url.RawPath.starts_with(credential.Path)) continue;
    if (!resolved.starts_with(credential.Path)) continue;
    if (!best || credential.Path.size() > best->Path.size()) best = &credential;
  }
  return best ? best->token() : std::string();
}

std::vector<std::string> Config::sortedCredentialSecrets() const {
  std::vector<std::string> secrets;
  for (const Credential& credential : Credentials) {
    if (!credential.token().empty()) secrets.push_back(credential.token());
  }
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

std::string nearestConfig(std::string_view dir) {
  auto abs = platform::Abs(dir);
  if (!abs.ok()) return "";
  std::string current = *abs;
  bool above = false;
  for (;;) {
    std::string candidate = platform::Join(current, ".npmrc");
    if (platform::Lstat(candidate).ok()) {
      if (above && !trustedOwner(candidate)) return "";
      return candidate;
    }
    std::string parent = platform::Dir(current);
    if (parent == current) return "";
    current = std::move(parent);
    above = true;
  }
}

Result<Config> LoadConfig(std::string_view dir, const std::vector<std::string>& environment) {
  auto env = environmentMap(environment);
  Lookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto nonEmpty = [&env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  Config result = ZELK_TRY(NewConfig());
  std::vector<std::string> candidates;
  // CI setups write their token file elsewhere and name it here.
  if (std::string user = nonEmpty("NPM_CONFIG_USERCONFIG"); !user.empty()) {
    candidates.push_back(user);
  } else if (std::string home = nonEmpty("HOME"); !home.empty()) {
    candidates.push_back(platform::Join(home, ".npmrc"));
  }
  if (std::string project = nearestConfig(dir); !project.empty()) candidates.push_back(project);

  for (const std::string& path : candidates) {
    auto text = platform::ReadFile(path);
    if (!text.ok()) {
      if (platform::IsNotExist(text.error())) continue;
      if (As<platform::PathError>(text.error()) == nullptr) return text.error();
      int errnum = platform::ErrnoOf(text.error());
      return Errorf("open %s: %w", path, errnum ? platform::Errno(errnum) : text.error());
    }
    auto parsed = ParseConfig(std::string_view(*text), lookup);
    if (!parsed.ok()) return Errorf("parse %s: %w", path, parsed.error());
    result.merge(*parsed);
  }

  if (std::string registry = nonEmpty("NPM_CONFIG_REGISTRY"); !registry.empty()) {
    auto url = parseRegistryURL(registry);
    if (!url.ok()) return Errorf("NPM_CONFIG_REGISTRY: %w", url.error());
    warnDroppedQuery(result, "NPM_CONFIG_REGISTRY", registry, *url);
    result.Registry = std::move(*url);
    result.registrySet = true;
    result.retargetGlobalCredentials();
  }
  // Whole numbers only, each in its unit.
  auto number = [&](std::string_view name, std::string_view unit) -> Result<std::optional<int64_t>> {
    std::string text = nonEmpty(name);
    if (text.empty()) return std::optional<int64_t>();
    bool digits = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Errorf("%s must be a number of %s, not %q", name, unit, text);
    return std::optional<int64_t>(std::stol(text));
  };
  if (auto timeout = ZELK_TRY(number("ZELK_FETCH_TIMEOUT", "seconds"))) result.FetchTimeout = std::chrono::seconds(*timeout);
  if (auto speed = ZELK_TRY(number("ZELK_FETCH_MIN_SPEED", "bytes per second"))) {
    result.MinimumSpeed = static_cast<size_t>(*speed);
  }
  return result;
}

}  // namespace zelk::registry
