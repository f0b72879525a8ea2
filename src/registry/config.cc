/*
 * Reads npm-style .npmrc settings and npm_config_ variables into a Config, and answers per-URL
 * questions about the registry, authorization, client certificate and proxy. LoadConfig reads the
 * global, user and project files in that order. It parses each through ParseConfig, applyLine and
 * applySetting, and merges each into one result so that later sources win. Variables are applied
 * after the files, then ZELK_ variables, then TLS texts and proxy fallbacks from the environment.
 * Credentials are kept in a list keyed by host and path prefix; bare auth keys are tied to the
 * registry a source ends with by retargetGlobalCredentials. Lookups pick the credential with the
 * longest matching path.
 */
#include "registry/config.h"

#include <unistd.h>

#include <algorithm>
#include <strings.h>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "zelk/build_config.h"

namespace zelk::registry {

namespace {

// The longest line the reader accepts, in bytes. It also bounds the pending part of a line that
// has no LF yet, so one huge line makes the read fail instead of growing the buffer.
constexpr size_t kMaxLine = 64 * 1024;

// Strips every quote of either kind from both ends, matched or not: 'a' gives a, and "a' also
// gives a.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Lowers only A to Z, byte by byte, so the result does not depend on the locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The sizes are compared first, so strncasecmp is bounded by the length and never needs a NUL
// terminator in the views.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Keys a credential by url.Host() and the raw path, ending in '/' so that a prefix test stops at a
// segment boundary: /npm/ is a prefix of /npm/pkg but not of /npmx/.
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

// The credential moved onto the default registry, its secrets kept.
Credential retargeted(const std::optional<platform::URL>& registry, Credential credential) {
  // Only the host and path of the placeholder are used; its empty token is discarded.
  Credential place = globalCredential(registry, "");
  credential.Host = std::move(place.Host);
  credential.Path = std::move(place.Path);
  return credential;
}

// Hosts match ignoring case and paths match exactly. A match takes the newer non-empty fields
// through absorb instead of adding a second entry, so lists built only here hold one entry per
// host and path.
void upsertCredential(std::vector<Credential>& list, Credential credential) {
  for (Credential& existing : list) {
    if (equalFold(existing.Host, credential.Host) && existing.Path == credential.Path) {
      existing.absorb(credential);
      return;
    }
  }
  list.push_back(std::move(credential));
}

Result<Credential> parseCredentialKey(std::string_view key) {
  auto url = platform::ParseURL("https:" + std::string(key));
  if (!url.ok() || url->Hostname.empty()) return NewError("invalid auth token registry");
  return credentialForURL(*url, "");
}

// Splits at the first '=', so a value keeps any later '='. Entries without '=' are dropped, and a
// repeated name keeps its last value. std::less<> allows lookups by string_view.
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
  // The reader must outlive this object, which holds only a reference to it.
  explicit lineReader(Reader& reader) : reader_(reader) {}

  // The next line; nothing at the end of the text; an error when reading
  // fails or a line is too long.
  Result<std::optional<std::string>> next() {
    for (;;) {
      // The search starts at start_, so bytes of lines already returned are not scanned again.
      size_t lf = buffer_.find('\n', start_);
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(start_, lf - start_);
        start_ = lf + 1;
        // The limit is checked before the CR is dropped, so a trailing CR counts toward it.
        if (line.size() > kMaxLine) return tooLong();
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      // No LF yet and more than kMaxLine bytes pending: the line can only get longer, so this
      // fails without reading more.
      if (buffer_.size() - start_ > kMaxLine) return tooLong();
      if (eof_) {
        // At the end of input an empty optional means no more lines; a last line without LF is
        // still returned once.
        if (start_ >= buffer_.size()) return std::optional<std::string>();
        std::string line = buffer_.substr(start_);
        start_ = buffer_.size();
        if (line.ends_with('\r')) line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      // Consumed bytes are dropped before appending, so the buffer holds at most one partial line
      // plus the new chunk.
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[16384];
      size_t n = ZELK_TRY(reader_.Read(chunk, sizeof chunk));
      // A Read of zero bytes is taken as the end of input; the next pass returns what is left.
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

// Serves a string_view in chunks and returns 0 once it is used up, which lineReader takes as the
// end. The text must outlive the reader.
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
  // The "[]" form names the same list; applySetting tells the two apart by the key.
  if (key.ends_with("[]")) key.remove_suffix(2);
  std::optional<std::vector<std::string>>* list = key == "hoist-pattern"          ? &config.HoistPattern
                                                  : key == "public-hoist-pattern" ? &config.PublicHoistPattern
                                                                                  : nullptr;
  if (list == nullptr) return std::nullopt;
  // The list is made present, even if it stays empty, so that merge sees the key as set.
  if (!*list) list->emplace();
  return &**list;
}

// A count of bytes as written in a setting: digits, then optionally k, m
// or g (either case) for KiB, MiB or GiB; nothing for anything else.
std::optional<uint64_t> parseByteCount(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    // OR-ing 0x20 folds K, M and G to lower case. Digits already have that bit, so they fall to
    // default and leave shift at 0.
    switch (text.back() | 0x20) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  // At most twelve digits keeps stoull far from overflow. A lone suffix such as "k" leaves nothing
  // and is rejected.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = std::stoull(std::string(text));
  // The bound keeps the shift inside 64 bits: with g a value of up to 2^32 gives 2^62 bytes. For
  // example, "512k" gives shift 10 and 512, so the result is 524288.
  if (value > (uint64_t(1) << (62 - shift))) return std::nullopt;
  return value << shift;
}

// A query in a registry URL is where some put a token: it is never sent,
// and the user hears so, without the query itself.
void warnDroppedQuery(Config& config, std::string_view where, std::string_view text, const platform::URL& url) {
  size_t query = text.find('?');
  // An empty query, as in "x?" or "x?#f", carries nothing and is not warned of. The message shows
  // the sanitized URL.
  if (query == std::string_view::npos || query + 1 == text.size() || text[query + 1] == '#') return;
  config.Warnings.push_back(
      Sprintf("%s: the query of registry URL %s is dropped: zelk sends no query to a registry", where, url.Sanitized()));
}

// Where a setting comes from, as its errors name it: the place (".npmrc
// line 3", or the variable's name) and the place with the key.
struct origin {
  std::string place;
  // For a .npmrc line this is the place followed by ": " and the key. For a variable, both fields
  // hold the variable's name.
  std::string keyed;
};

// Only lower-case true and false are accepted; "1" or "TRUE" is an error that names the keyed
// place.
Result<bool> parseBool(const origin& from, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return Errorf("%s: expected true or false, got %q", from.keyed, value);
}

Result<int> parseCount(const origin& from, std::string_view value) {
  // At most nine digits, so stoi cannot overflow an int. Signs and spaces are rejected.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("%s: expected a whole number, got %q", from.keyed, value);
  }
  return std::stoi(std::string(value));
}

// A proxy URL; its value never appears in a message, for it may hold a
// password.
Status checkProxy(const origin& from, std::string_view value) {
  // An empty value is accepted. It leaves the setting present, so completeProxies does not fill it
  // from the environment.
  if (value.empty()) return Ok();
  auto url = platform::ParseURL(value);
  if (!url.ok() || url->Hostname.empty() ||
      (url->Scheme != "http" && url->Scheme != "https" && !url->Scheme.starts_with("socks"))) {
    return Errorf("%s: expected an http, https or socks proxy URL", from.keyed);
  }
  return Ok();
}

// Keys that npm or pnpm read and zelk knows but does not honour, with the
// one value that is harmless (empty: every value is warned of).
constexpr std::pair<std::string_view, std::string_view> kUnsupported[] = {
    {"shamefully-hoist", "false"}, {"package-lock", "true"},
    {"legacy-peer-deps", "false"}, {"strict-peer-deps", "false"}, {"install-strategy", "hoisted"},
    {"global-style", "false"}, {"auto-install-peers", ""}, {"symlink", "true"},
};

void noteUnsupported(Config& config, std::string_view key, std::string_view value) {
  for (const auto& [name, harmless] : kUnsupported) {
    // Only a listed key counts, and not when its value is the harmless one: symlink=false is
    // noted, symlink=true is not. auto-install-peers is noted with any value.
    if (key != name || (!harmless.empty() && value == harmless)) continue;
    // Each key is recorded once, however often it appears.
    if (std::find(config.Unsupported.begin(), config.Unsupported.end(), key) == config.Unsupported.end()) {
      config.Unsupported.emplace_back(key);
    }
  }
}

// The fields a host-scoped key ("//host/path:field") may set.
constexpr std::string_view kScopedFields[] = {"_authToken", "_auth", "username", "_password", "certfile", "keyfile"};

// Applies one setting, from a .npmrc line or a variable.
Status applySetting(Config& config, const origin& from, std::string_view key, std::string value) {
  if (key == "registry") {
    auto url = parseRegistryURL(value);
    if (!url.ok()) return Errorf("%s: %w", from.keyed, url.error());
    warnDroppedQuery(config, from.place, value, *url);
    config.Registry = std::move(*url);
    // registrySet marks that this source named a registry. merge and LoadConfig use it to decide
    // where global credentials go.
    config.registrySet = true;
  } else if (key.starts_with('@') && key.ends_with(":registry")) {
    std::string_view scope = key.substr(0, key.size() - std::string_view(":registry").size());
    // The scope keeps its '@' and needs a name after it, with no '/'. So "@:registry" and
    // "@a/b:registry" are rejected.
    if (scope.size() < 2 || scope.find('/', 1) != std::string_view::npos) {
      return Errorf("%s: invalid registry scope %q", from.place, scope);
    }
    auto url = parseRegistryURL(value);
    if (!url.ok()) return Errorf("%s: scope registry: %w", from.place, url.error());
    warnDroppedQuery(config, from.place, value, *url);
    // A later line for the same scope replaces the earlier URL.
    config.Scopes[std::string(scope)] = std::move(*url);
  } else if (key == "min-release-age") {
    // Only plain digits are accepted, read as days: "3" becomes ParseReleaseAge("3d"). "3d" itself
    // fails the digit test.
    auto age = value.find_first_not_of("0123456789") == std::string::npos ? ParseReleaseAge(value + "d") : std::nullopt;
    if (!age) return Errorf("%s: expected a number of days, got %q", from.keyed, value);
    config.MinimumReleaseAge = *age;
  } else if (key == "max-unpacked-size") {
    auto size = parseByteCount(value);
    // Zero is rejected as well as text that does not parse.
    if (!size || *size == 0) {
      return Errorf("%s: expected a number of bytes (or with k, m or g), got %q", from.keyed, value);
    }
    config.MaxUnpackedSize = *size;
  } else if (key == "hoist") {
    config.Hoist = ZELK_TRY(parseBool(from, value));
  } else if (key == "node-linker") {
    if (value != "isolated" && value != "hoisted") {
      return Errorf("%s: expected isolated or hoisted, got %q", from.keyed, value);
    }
    config.NodeLinker = std::move(value);
  } else if (auto list = patternList(config, key)) {
    // The plain key replaces the list and the "[]" key appends to it. "hoist-pattern=" leaves a
    // present, empty list that overrides earlier sources when merged.
    if (!key.ends_with("[]")) (*list)->clear();
    if (!value.empty()) (*list)->push_back(std::move(value));
  } else if (key == "strict-ssl") {
    config.TLS.Strict = ZELK_TRY(parseBool(from, value));
  } else if (key == "cafile") {
    config.TLS.CAFile = std::move(value);
  } else if (key == "ca" || key == "ca[]") {
    // ca follows the same rule: ca starts a new list and ca[] adds to the current one, creating it
    // if absent.
    if (!config.TLS.CA || key == "ca") config.TLS.CA.emplace();
    if (!value.empty()) config.TLS.CA->push_back(std::move(value));
  } else if (key == "cert" || key == "key") {
    (key == "cert" ? config.TLS.Cert : config.TLS.Key) = std::move(value);
  } else if (key == "proxy" || key == "https-proxy") {
    // The proxy URL is checked before it is stored; a bad value stops the whole source with an
    // error.
    ZELK_TRY(checkProxy(from, value));
    (key == "proxy" ? config.Proxy.HTTP : config.Proxy.HTTPS) = std::move(value);
  } else if (key == "noproxy") {
    config.Proxy.None = std::move(value);
  } else if (key == "ignore-scripts" || key == "save-exact" || key == "engine-strict") {
    bool on = ZELK_TRY(parseBool(from, value));
    (key == "ignore-scripts" ? config.IgnoreScripts : key == "save-exact" ? config.SaveExact : config.EngineStrict) = on;
  } else if (key == "save-prefix") {
    config.SavePrefix = std::move(value);
  } else if (key == "fetch-retries") {
    config.FetchRetries = ZELK_TRY(parseCount(from, value));
  } else if (key == "fetch-timeout") {
    // Milliseconds, rounded up to the whole seconds the transport counts.
    int ms = ZELK_TRY(parseCount(from, value));
    // Rounded up: 1500 ms gives 2 s, 1 ms gives 1 s and 0 gives 0.
    config.FetchTimeout = std::chrono::seconds((ms + 999) / 1000);
    // This lets merge tell an explicit timeout from the default value.
    config.fetchTimeoutSet = true;
  } else if (key == "maxsockets") {
    int n = ZELK_TRY(parseCount(from, value));
    // Zero is rejected here, though parseCount accepts it.
    if (n == 0) return Errorf("%s: expected a whole number above zero, got %q", from.keyed, value);
    config.MaxSockets = n;
  } else if (key == "_authToken" || key == "_auth" || key == "username" || key == "_password") {
    // Bare auth keys attach to the registry known at this line and are marked global.
    // retargetGlobalCredentials later moves them to the registry the source ends with, so a token
    // written before the registry line still reaches that registry.
    Credential credential = globalCredential(config.Registry, "");
    if (Status set = credential.set(key, std::move(value)); !set.ok()) return Errorf("%s: %w", from.place, set.error());
    upsertCredential(config.Credentials, std::move(credential));
  } else if (key.starts_with("//")) {
    // The last colon is used, so a port, as in //host:8080/npm/:_authToken, stays in the part
    // parsed as the URL.
    size_t colon = key.rfind(':');
    std::string_view field = colon == std::string_view::npos ? std::string_view() : key.substr(colon + 1);
    // Fields outside kScopedFields are dropped silently and are not recorded as unsupported.
    if (std::find(std::begin(kScopedFields), std::end(kScopedFields), field) == std::end(kScopedFields)) return Ok();
    auto parsed = parseCredentialKey(key.substr(0, colon));
    if (!parsed.ok()) return Errorf("%s: %w", from.place, parsed.error());
    Credential credential = std::move(*parsed);
    if (Status set = credential.set(field, std::move(value)); !set.ok()) return Errorf("%s: %w", from.place, set.error());
    upsertCredential(config.Credentials, std::move(credential));
  } else {
    noteUnsupported(config, key, value);
  }
  return Ok();
}

// Handles one key=value line of a .npmrc.
Status applyLine(Config& config, int number, std::string_view line, const Lookup& lookup) {
  // Splits at the first '=', so a value may contain '=', such as base64 padding.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return Errorf(".npmrc line %d: expected key=value", number);
  std::string_view key = TrimASCIISpace(line.substr(0, eq));
  // Quotes are removed after the spaces and before expansion, so quotes inside an expanded value
  // are kept.
  std::string_view raw = trimQuotes(TrimASCIISpace(line.substr(eq + 1)));
  auto expanded = expandEnvironment(raw, lookup);
  if (!expanded.ok()) return Errorf(".npmrc line %d: %w", number, expanded.error());
  std::string place = Sprintf(".npmrc line %d", number);
  return applySetting(config, {place, place + ": " + std::string(key)}, key, std::move(*expanded));
}

// A file above the project may be planted by someone else in a shared
// directory; only one owned by this user or by root is trusted.
bool trustedOwner(const std::string& path) {
  // Both the link itself and what it points to must belong to this user or to root. A stat that
  // fails does not reject the file.
  uid_t self = ::geteuid();
  for (auto info : {platform::Lstat(path), platform::Stat(path)}) {
    if (info.ok() && info->Owner != self && info->Owner != 0) return false;
  }
  return true;
}

}  // namespace

Result<platform::URL> parseRegistryURL(std::string_view text) {
  auto url = platform::ParseURL(text);
  // Needs an absolute URL with a scheme and a host; relative text or a bare host is rejected.
  if (!url.ok() || url->Scheme.empty() || url->Hostname.empty()) return NewError("expected an absolute HTTP(S) URL");
  if (url->Scheme != "http" && url->Scheme != "https") return Errorf("unsupported URL scheme %q", url->Scheme);
  if (url->HasUserInfo) return NewError("registry URL must not contain user information");
  // The query and fragment are cleared, and both the decoded and raw paths get a trailing slash so
  // that credential prefix tests line up.
  url->Query.clear();
  url->Fragment.clear();
  if (!url->Path.ends_with('/')) url->Path += '/';
  if (!url->RawPath.ends_with('/')) url->RawPath += '/';
  return std::move(*url);
}

Result<std::string> expandEnvironment(std::string_view text, const Lookup& lookup) {
  std::string out;
  for (;;) {
    // With HOME=/h, "${HOME}/x" becomes "/h/x". "$HOME" without braces stays literal.
    size_t open = text.find("${");
    if (open == std::string_view::npos) break;
    out += text.substr(0, open);
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) return NewError("unterminated environment substitution");
    std::string_view name = text.substr(open + 2, close - open - 2);
    if (name.empty()) return NewError("empty environment substitution");
    // Without a lookup, every ${...} fails as unset. A variable set to empty expands to nothing.
    std::optional<std::string> value = lookup ? lookup(name) : std::nullopt;
    if (!value) return Errorf("environment variable %s is not set", name);
    out += *value;
    // Expansion resumes after the '}' in the input, so a value that itself contains "${" is not
    // expanded again.
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

Result<Config> NewConfig() {
  Config config;
  // An empty built-in default leaves Registry absent.
  std::string_view builtin = build::kDefaultRegistry;
  if (!builtin.empty()) config.Registry = ZELK_TRY(parseRegistryURL(builtin));
  return config;
}

Result<Config> ParseConfig(Reader& reader, const Lookup& lookup) {
  Config config = ZELK_TRY(NewConfig());
  lineReader lines(reader);
  // The count includes blank and comment lines, so error numbers match lines in the file.
  for (int number = 1;; ++number) {
    auto line = lines.next();
    if (!line.ok()) return Errorf("read .npmrc: %w", line.error());
    if (!*line) break;
    std::string_view text = TrimASCIISpace(**line);
    // Only whole lines starting with # or ; are comments; a '#' after a value is part of the
    // value.
    if (text.empty() || text.starts_with('#') || text.starts_with(';')) continue;
    ZELK_TRY(applyLine(config, number, text, lookup));
  }
  // Runs after all lines, so global credentials follow the registry this file ends with.
  config.retargetGlobalCredentials();
  return config;
}

Result<Config> ParseConfig(std::string_view text, const Lookup& lookup) {
  stringReader reader(text);
  return ParseConfig(reader, lookup);
}

void Config::retargetGlobalCredentials() {
  // Rebuilding through upsertCredential merges entries that now share a host and path, such as a
  // moved global token and an explicit one for the same registry.
  std::vector<Credential> rebuilt;
  for (Credential& credential : Credentials) {
    if (credential.global()) {
      upsertCredential(rebuilt, retargeted(Registry, std::move(credential)));
    } else {
      upsertCredential(rebuilt, std::move(credential));
    }
  }
  Credentials = std::move(rebuilt);
}

void Config::merge(const Config& other) {
  // Only a source that named a registry replaces it; the default from NewConfig in every parsed
  // source does not.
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
  if (other.NodeLinker) NodeLinker = other.NodeLinker;
  // A present value is copied even when empty, so an explicit empty setting overrides an earlier
  // one.
  for (auto [mine, theirs] : {std::pair{&TLS.CAFile, &other.TLS.CAFile}, {&TLS.Cert, &other.TLS.Cert},
                              {&TLS.Key, &other.TLS.Key}, {&Proxy.HTTP, &other.Proxy.HTTP},
                              {&Proxy.HTTPS, &other.Proxy.HTTPS}, {&Proxy.None, &other.Proxy.None},
                              {&SavePrefix, &other.SavePrefix}}) {
    if (*theirs) *mine = *theirs;
  }
  // Present booleans win even when false, so strict-ssl=false in a later source overrides true.
  for (auto [mine, theirs] : {std::pair{&TLS.Strict, &other.TLS.Strict}, {&IgnoreScripts, &other.IgnoreScripts},
                              {&SaveExact, &other.SaveExact}, {&EngineStrict, &other.EngineStrict}}) {
    if (*theirs) *mine = *theirs;
  }
  if (other.TLS.CA) TLS.CA = other.TLS.CA;
  if (other.FetchRetries) FetchRetries = other.FetchRetries;
  if (other.MaxSockets) MaxSockets = other.MaxSockets;
  if (other.fetchTimeoutSet) {
    FetchTimeout = other.FetchTimeout;
    fetchTimeoutSet = true;
  }
  for (const std::string& key : other.Unsupported) {
    if (std::find(Unsupported.begin(), Unsupported.end(), key) == Unsupported.end()) Unsupported.push_back(key);
  }
  // Warnings accumulate in source order.
  Warnings.insert(Warnings.end(), other.Warnings.begin(), other.Warnings.end());
  for (const Credential& credential : other.Credentials) {
    // A global credential from a source that named no registry moves to this config's registry;
    // one from a source that did name a registry stays there.
    if (credential.global() && !other.registrySet) {
      upsertCredential(Credentials, retargeted(Registry, credential));
    } else {
      upsertCredential(Credentials, credential);
    }
  }
}

platform::URL Config::RegistryFor(std::string_view name) const {
  if (name.starts_with('@')) {
    size_t slash = name.find('/');
    // For "@s/pkg" the scope is "@s". slash >= 2 needs a name after '@', so "@/pkg" falls through
    // to the default.
    if (slash != std::string_view::npos && slash >= 2) {
      auto it = Scopes.find(std::string(name.substr(0, slash)));
      if (it != Scopes.end()) return it->second;
    }
  }
  if (Registry) return *Registry;
  // The built-in registry is parsed again on each call that reaches this point.
  auto builtin = NewConfig();
  if (builtin.ok() && builtin->Registry) return *builtin->Registry;
  return platform::URL();
}

std::string Credential::String() const {
  // Names the field a lookup would rely on, in the order token, _auth, _password, username, but
  // never its value.
  std::string_view field = !token_.empty()    ? "_authToken"
                           : !auth_.empty()   ? "_auth"
                           : !password_.empty() ? "_password"
                                              : "username";
  return "//" + Host + Path + ":" + std::string(field) + "=[REDACTED]";
}

std::string Credential::basic() const {
  // _auth wins. Otherwise both parts are needed: username u with password p gives the base64 of
  // "u:p".
  if (!auth_.empty()) return auth_;
  if (username_.empty() || password_.empty()) return "";
  return platform::EncodeBase64(username_ + ":" + password_);
}

std::vector<std::string> Credential::secrets() const {
  std::vector<std::string> list;
  for (const std::string& secret : {token_, auth_, basic(), password_}) {
    if (!secret.empty()) list.push_back(secret);
  }
  // The password is also listed in base64, the form .npmrc holds it in, and the password decoded
  // from _auth is added too.
  if (!password_.empty()) list.push_back(platform::EncodeBase64(password_));
  if (auto pair = platform::DecodeBase64(auth_); pair && pair->find(':') != std::string::npos) {
    std::string password = pair->substr(pair->find(':') + 1);
    if (!password.empty()) list.push_back(std::move(password));
  }
  return list;
}

Status Credential::set(std::string_view field, std::string value) {
  // certfile and keyfile accept an empty value; the other fields reject it.
  if (field == "certfile" || field == "keyfile") {
    (field == "certfile" ? CertFile : KeyFile) = std::move(value);
    return Ok();
  }
  if (value.empty()) return field == "_authToken" ? NewError("auth token is empty") : Errorf("%s is empty", field);
  if (field == "_authToken") {
    token_ = std::move(value);
  } else if (field == "_auth") {
    auto pair = platform::DecodeBase64(value);
    // _auth is checked to decode to text with a ':' but is stored still encoded.
    if (!pair || pair->find(':') == std::string::npos) return NewError("_auth is not the base64 of user:password");
    auth_ = std::move(value);
  } else if (field == "username") {
    username_ = std::move(value);
  } else {
    // _password is stored decoded, which basic and secrets rely on.
    auto password = platform::DecodeBase64(value);
    if (!password) return NewError("_password is not base64");
    password_ = std::move(*password);
  }
  return Ok();
}

void Credential::absorb(const Credential& other) {
  for (auto [mine, theirs] : {std::pair{&token_, &other.token_}, {&auth_, &other.auth_},
                              {&username_, &other.username_}, {&password_, &other.password_},
                              {&CertFile, &other.CertFile}, {&KeyFile, &other.KeyFile}}) {
    // Only non-empty fields overwrite, so a later line holding only a username keeps the earlier
    // password.
    if (!theirs->empty()) *mine = *theirs;
  }
  // Host is taken from other because matching ignores case, so the newer spelling is kept. global_
  // follows the newer entry.
  Host = other.Host;
  global_ = other.global_;
}

namespace {

// The credential for a URL with the longest path that has what wanted
// asks for, or none.
const Credential* credentialFor(const std::vector<Credential>& credentials, const platform::URL& url,
                                const std::function<bool(const Credential&)>& wanted) {
  const Credential* best = nullptr;
  std::string host = url.Host();
  // The path as a server sees it once escapes are decoded and dot
  // segments resolved: "/npm/%2e%2e/other/" is no path below "/npm/".
  std::string resolved = platform::Clean(url.Path.empty() ? "/" : url.Path);
  // Clean drops a trailing slash, and it is put back so that "/npm/" still matches a credential
  // path of "/npm/".
  if (url.Path.ends_with('/') && !resolved.ends_with('/')) resolved += '/';
  for (const Credential& credential : credentials) {
    // Both the raw path and the resolved path must start with the credential path.
    if (!equalFold(credential.Host, host) || !url.RawPath.starts_with(credential.Path)) continue;
    if (!resolved.starts_with(credential.Path) || !wanted(credential)) continue;
    // The longest path wins; at equal length the first in the list is kept.
    if (!best || credential.Path.size() > best->Path.size()) best = &credential;
  }
  return best;
}

// The password in a proxy URL's user information, in the forms a message
// could show it.
std::vector<std::string> proxySecrets(const std::optional<std::string>& proxy) {
  if (!proxy) return {};
  auto url = platform::ParseURL(*proxy);
  if (!url.ok() || url->UserInfo.empty()) return {};
  // Both the whole user information (user:password) and the part after the first ':' are listed.
  std::vector<std::string> list{url->UserInfo};
  size_t colon = url->UserInfo.find(':');
  if (colon != std::string::npos && colon + 1 < url->UserInfo.size()) list.push_back(url->UserInfo.substr(colon + 1));
  return list;
}

}  // namespace

std::string Config::TokenFor(const platform::URL& url) const {
  // The chosen credential may hold only Basic auth, and then the result is empty.
  const Credential* found =
      credentialFor(Credentials, url, [](const Credential& c) { return !c.token().empty() || !c.basic().empty(); });
  return found ? found->token() : std::string();
}

std::string Config::AuthorizationFor(const platform::URL& url) const {
  const Credential* found =
      credentialFor(Credentials, url, [](const Credential& c) { return !c.token().empty() || !c.basic().empty(); });
  if (!found) return "";
  // Bearer when a token is set; otherwise Basic with the value from basic().
  return found->token().empty() ? "Basic " + found->basic() : "Bearer " + found->token();
}

std::pair<std::string, std::string> Config::CertificateFor(const platform::URL& url) const {
  // Only credentials with a CertFile qualify. KeyFile comes from the same entry and may be empty.
  const Credential* found = credentialFor(Credentials, url, [](const Credential& c) { return !c.CertFile.empty(); });
  return found ? std::pair{found->CertFile, found->KeyFile} : std::pair<std::string, std::string>{};
}

std::string Config::ProxyFor(const platform::URL& url) const {
  // An https URL uses a non-empty HTTPS proxy. Otherwise either scheme uses the HTTP proxy, or
  // gets an empty string when none is set.
  if (url.Scheme == "https" && Proxy.HTTPS && !Proxy.HTTPS->empty()) return *Proxy.HTTPS;
  return Proxy.HTTP.value_or("");
}

std::vector<std::string> Config::sortedCredentialSecrets() const {
  std::vector<std::string> secrets;
  for (const Credential& credential : Credentials) {
    for (std::string& secret : credential.secrets()) secrets.push_back(std::move(secret));
  }
  for (const auto* proxy : {&Proxy.HTTP, &Proxy.HTTPS}) {
    for (std::string& secret : proxySecrets(*proxy)) secrets.push_back(std::move(secret));
  }
  // Longest first and stable, so the base64 of user:password comes before the password it encodes,
  // and ties keep credential order.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// Walks up from the absolute form of dir, and the first .npmrc found ends the search. One in dir
// itself is always returned. One in an ancestor is returned only if trustedOwner allows it, and
// otherwise nothing is returned; the search does not go higher.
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
    // The root directory is its own parent, which ends the walk.
    if (parent == current) return "";
    current = std::move(parent);
    above = true;
  }
}

namespace {

// One npm_config_<key> variable: its name, the key it sets and the value.
struct variableSetting {
  std::string name, key, value;
};

// The npm_config_<key> variables of any case with a value, the key read in
// lower case with "_" as "-" (a leading "_" stays, as in _auth). Names all
// in lower case come last, so that they win over the others.
std::vector<variableSetting> npmVariables(const std::map<std::string, std::string, std::less<>>& env) {
  constexpr std::string_view prefix = "npm_config_";
  std::vector<variableSetting> list;
  for (const auto& [name, value] : env) {
    std::string lower = lowerASCII(name);
    // The bare prefix and empty values are skipped.
    if (lower.size() <= prefix.size() || !lower.starts_with(prefix) || value.empty()) continue;
    std::string key = lower.substr(prefix.size());
    size_t first = key.find_first_not_of('_');
    // Leading underscores stay, so npm_config__auth gives _auth while npm_config_strict_ssl gives
    // strict-ssl.
    if (first != std::string::npos) std::replace(key.begin() + static_cast<ptrdiff_t>(first), key.end(), '_', '-');
    // Lowering broke the camel case that applySetting compares exactly, so it is restored for this
    // one key.
    if (key == "_authtoken") key = "_authToken";
    list.push_back({name, std::move(key), value});
  }
  // The map yields names in sorted order. Names with any upper-case letter are moved first, so
  // all-lower-case names apply last and win.
  std::stable_partition(list.begin(), list.end(), [](const variableSetting& v) { return v.name != lowerASCII(v.name); });
  return list;
}

// The value of the first of names that is set and not empty.
std::optional<std::string> firstSet(const std::map<std::string, std::string, std::less<>>& env,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = env.find(name);
    // Set but empty counts as unset.
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// A PEM text as .npmrc writes it on one line, with "\n" for each newline.
std::string pemText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by n becomes a newline; other backslashes stay.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The trust and client certificate texts, read once the sources are merged.
Status completeTLS(Config& config, const std::map<std::string, std::string, std::less<>>& env) {
  TLSSettings& tls = config.TLS;
  // An unreadable cafile is an error, while an unreadable NODE_EXTRA_CA_CERTS below only adds a
  // warning.
  if (tls.CAFile && !tls.CAFile->empty()) {
    auto text = platform::ReadFile(*tls.CAFile);
    if (!text.ok()) return Errorf("cafile %s: %w", *tls.CAFile, text.error());
    tls.ExtraPEM += *text + "\n";
  }
  // Each entry is followed by a newline, so concatenated PEM blocks stay apart.
  for (const std::string& ca : tls.CA.value_or(std::vector<std::string>{})) tls.ExtraPEM += pemText(ca) + "\n";
  if (auto extra = firstSet(env, {"NODE_EXTRA_CA_CERTS"})) {
    auto text = platform::ReadFile(*extra);
    if (text.ok()) {
      tls.ExtraPEM += *text + "\n";
    } else {
      config.Warnings.push_back(Sprintf("NODE_EXTRA_CA_CERTS: %s; no certificate is added from it", text.error().Message()));
    }
  }
  // SSL_CERT_FILE is recorded as a path and is not read here.
  if (auto bundle = firstSet(env, {"SSL_CERT_FILE"})) tls.Bundle = *bundle;
  if (tls.Cert) tls.Cert = pemText(*tls.Cert);
  if (tls.Key) tls.Key = pemText(*tls.Key);
  // The comparison with an optional is true only when the setting is present and false.
  if (tls.Strict == false) {
    config.Warnings.push_back("strict-ssl is false: registry certificates are not checked, so anyone on the network can pose as a registry");
  }
  return Ok();
}

// Proxies the configuration leaves unset come from the usual variables.
Status completeProxies(Config& config, const std::map<std::string, std::string, std::less<>>& env) {
  struct {
    std::optional<std::string>* setting;
    std::initializer_list<std::string_view> names;
  } fallbacks[] = {
      {&config.Proxy.HTTPS, {"HTTPS_PROXY", "https_proxy"}},
      {&config.Proxy.HTTP, {"HTTP_PROXY", "http_proxy"}},
      {&config.Proxy.None, {"NO_PROXY", "no_proxy"}},
  };
  for (auto& fallback : fallbacks) {
    // A present setting, even an empty one, is not replaced.
    if (*fallback.setting) continue;
    // Upper-case names are tried first.
    for (std::string_view name : fallback.names) {
      auto value = firstSet(env, {name});
      if (!value) continue;
      // NO_PROXY is a host list, not a URL, so it is not checked.
      if (fallback.setting != &config.Proxy.None) ZELK_TRY(checkProxy({std::string(name), std::string(name)}, *value));
      *fallback.setting = std::move(value);
      break;
    }
  }
  return Ok();
}

}  // namespace

Result<Config> LoadConfig(std::string_view dir, const std::vector<std::string>& environment) {
  auto env = environmentMap(environment);
  // lookup returns any set value, empty included, while nonEmpty returns an empty string for unset
  // names.
  Lookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto nonEmpty = [&env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::vector<variableSetting> variables = npmVariables(env);
  // The last match wins, matching the order in which applySetting later applies the variables.
  auto variable = [&variables](std::string_view key) {
    std::string found;
    for (const variableSetting& v : variables) {
      if (v.key == key) found = v.value;
    }
    return found;
  };

  Config result = ZELK_TRY(NewConfig());
  std::vector<std::string> candidates;
  // Candidates are merged in order global, user, project, so the project file wins.
  if (std::string global = variable("globalconfig"); !global.empty()) candidates.push_back(global);
  // CI setups write their token file elsewhere and name it here.
  if (std::string user = variable("userconfig"); !user.empty()) {
    candidates.push_back(user);
  } else if (std::string home = nonEmpty("HOME"); !home.empty()) {
    candidates.push_back(platform::Join(home, ".npmrc"));
  }
  if (std::string project = nearestConfig(dir); !project.empty()) candidates.push_back(project);

  for (const std::string& path : candidates) {
    auto text = platform::ReadFile(path);
    if (!text.ok()) {
      if (platform::IsNotExist(text.error())) continue;
      // Errors other than path errors are returned as they are; path errors are reworded with
      // their errno where one is known.
      if (As<platform::PathError>(text.error()) == nullptr) return text.error();
      int errnum = platform::ErrnoOf(text.error());
      return Errorf("open %s: %w", path, errnum ? platform::Errno(errnum) : text.error());
    }
    auto parsed = ParseConfig(std::string_view(*text), lookup);
    if (!parsed.ok()) return Errorf("parse %s: %w", path, parsed.error());
    result.merge(*parsed);
  }

  // Variables go into a Config of their own, so registrySet and global credentials are handled as
  // they are for a file.
  Config fromVariables = ZELK_TRY(NewConfig());
  for (const variableSetting& v : variables) {
    if (v.key == "userconfig" || v.key == "globalconfig") continue;
    ZELK_TRY(applySetting(fromVariables, {v.name, v.name}, v.key, v.value));
  }
  fromVariables.retargetGlobalCredentials();
  result.merge(fromVariables);
  // When a variable names the registry, global credentials already merged from files move to it
  // too.
  if (fromVariables.registrySet) result.retargetGlobalCredentials();

  // Whole numbers only, each in its unit.
  auto number = [&](std::string_view name, std::string_view unit) -> Result<std::optional<int64_t>> {
    std::string text = nonEmpty(name);
    if (text.empty()) return std::optional<int64_t>();
    // At most nine digits keeps stol well within range; anything else is an error naming the
    // variable.
    bool digits = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Errorf("%s must be a number of %s, not %q", name, unit, text);
    return std::optional<int64_t>(std::stol(text));
  };
  // ZELK_FETCH_TIMEOUT counts whole seconds and overrides fetch-timeout from any source.
  if (auto timeout = ZELK_TRY(number("ZELK_FETCH_TIMEOUT", "seconds"))) result.FetchTimeout = std::chrono::seconds(*timeout);
  if (auto speed = ZELK_TRY(number("ZELK_FETCH_MIN_SPEED", "bytes per second"))) {
    result.MinimumSpeed = static_cast<size_t>(*speed);
  }
  // TLS and proxies are completed after merging, so files and variables are combined first.
  ZELK_TRY(completeTLS(result, env));
  ZELK_TRY(completeProxies(result, env));
  // One warning per unsupported key, after any other warnings.
  for (const std::string& key : result.Unsupported) {
    result.Warnings.push_back(Sprintf("%s is not supported by zelk and is ignored", key));
  }
  return result;
}

}  // namespace zelk::registry
