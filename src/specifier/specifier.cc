#include "specifier/specifier.h"

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"

namespace zelk::specifier {

namespace {

constexpr std::string_view kWorkspacePrefix = "workspace:";
constexpr std::string_view kAliasPrefix = "npm:";
constexpr size_t kMaxNameBytes = 214;

Status parseWorkspace(std::string_view text, Specifier& s) {
  s.Kind = KindWorkspace;
  std::string_view rest = text.substr(kWorkspacePrefix.size());
  if (rest.empty()) return NewError("workspace specifier is empty");
  if (rest == "*") {
    s.WorkspaceMode = WorkspaceAny;
  } else if (rest == "^") {
    s.WorkspaceMode = WorkspaceCaret;
  } else if (rest == "~") {
    s.WorkspaceMode = WorkspaceTilde;
  } else {
    auto range = semver::ParseRange(rest);
    if (!range.ok()) return Errorf("invalid workspace range: %w", range.error());
    s.WorkspaceMode = WorkspaceRange;
    s.Range = std::move(*range);
  }
  return Ok();
}

struct aliasParts {
  std::string_view name;
  std::string_view range;
};

// Divides "<name>@<range>". A scoped name has its own "@" in front, so it
// is divided at the first "@" behind its slash; a plain name at its last
// "@". Without a range the alias accepts every version.
aliasParts splitAlias(std::string_view rest) {
  size_t at = std::string_view::npos;
  if (rest.starts_with('@')) {
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) at = rest.find('@', slash + 1);
  } else {
    at = rest.rfind('@');
  }
  if (at == std::string_view::npos) return {rest, "*"};
  return {rest.substr(0, at), rest.substr(at + 1)};
}

Status parseAlias(std::string_view text, Specifier& s) {
  s.Kind = KindAlias;
  aliasParts parts = splitAlias(text.substr(kAliasPrefix.size()));
  if (parts.range.empty()) return NewError("alias range is empty");
  if (Error err = ValidatePackageName(parts.name).error(); !err.ok()) {
    return Errorf("invalid alias package name %q: %w", parts.name, err);
  }
  auto range = semver::ParseRange(parts.range);
  if (!range.ok()) return Errorf("invalid alias range %q: %w", parts.range, range.error());
  s.AliasName = std::string(parts.name);
  s.Range = std::move(*range);
  return Ok();
}

bool isArchivePath(std::string_view path) {
  return path.ends_with(".tgz") || path.ends_with(".tar.gz") || path.ends_with(".tar");
}

void setPath(Specifier& s, std::string_view path, Kind directory) {
  s.Path = std::string(path.empty() ? std::string_view(".") : path);
  s.Kind = directory == KindDirectory && isArchivePath(path) ? KindLocalTarball : directory;
}

// user/repo with an optional #ref: one slash between two non-empty parts,
// neither a scope nor a path, nothing that could be a protocol.
bool isGitShorthand(std::string_view text) {
  std::string_view repo = text.substr(0, text.find('#'));
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find('/', slash + 1) != std::string_view::npos) return false;
  if (repo.front() == '@' || repo.front() == '.' || repo.front() == '-') return false;
  for (char c : repo) {
    if (c == ':' || c == '@' || c == '%' || c == '\\' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

// Classifies a value that names a source other than the registry; false
// when it names none.
bool parseSource(std::string_view text, Specifier& s) {
  // A URL or a repository holds no white space or control character; such
  // a value is no source (paths may hold spaces).
  bool plain = true;
  for (char c : text) plain = plain && static_cast<unsigned char>(c) > ' ' && c != 0x7f;
  for (std::string_view prefix : {"git+https://", "git+ssh://", "git+http://", "git+file://", "git://", "github:",
                                  "gitlab:", "bitbucket:", "gist:"}) {
    if (text.starts_with(prefix)) {
      s.Kind = KindGit;
      return plain;
    }
  }
  if (text.starts_with("https://") || text.starts_with("http://")) {
    s.Kind = KindTarballURL;
    return plain;
  }
  if (text.starts_with("file:")) {
    std::string_view path = text.substr(5);
    // file:///abs names /abs, as a URL does.
    if (path.starts_with("///")) path.remove_prefix(2);
    setPath(s, path, KindDirectory);
    return true;
  }
  if (text.starts_with("link:")) {
    setPath(s, text.substr(5), KindLink);
    return true;
  }
  if (text == "." || text == ".." || text.starts_with("./") || text.starts_with("../") || text.starts_with("/") ||
      text.starts_with("~/")) {
    setPath(s, text, KindDirectory);
    return true;
  }
  if (isGitShorthand(text)) {
    s.Kind = KindGit;
    return true;
  }
  return false;
}

bool isNameControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The first character of name that no package name may hold: white space,
// a control character, or one of extra, is an error.
Status checkNameCharacters(std::string_view name, std::string_view extra) {
  while (!name.empty()) {
    unicode::Decoded d = unicode::DecodeRune(name);
    char32_t r = d.rune;
    bool listed = r < 0x80 && extra.find(static_cast<char>(r)) != std::string_view::npos;
    if (unicode::IsSpace(r) || isNameControl(r) || listed) {
      return Errorf("name contains invalid character %q", Rune{r});
    }
    name.remove_prefix(static_cast<size_t>(d.size));
  }
  return Ok();
}

// A name component that is a relative path step. Package names become
// directories under node_modules, so "." or ".." there would place (and
// first remove) a package at node_modules itself or above it.
bool isDotStep(std::string_view part) { return part == "." || part == ".."; }

Error dotStepError(std::string_view part) { return Errorf("name component %q is not allowed", part); }

}  // namespace

Result<Specifier> Parse(std::string_view text) {
  Specifier s;
  s.Raw = std::string(text);
  if (text.empty() || TrimSpace(text).size() != text.size()) {
    return NewError("specifier is empty or contains surrounding whitespace");
  }
  if (text.starts_with(kWorkspacePrefix)) {
    ZELK_TRY(parseWorkspace(text, s));
    return s;
  }
  if (text.starts_with(kAliasPrefix)) {
    ZELK_TRY(parseAlias(text, s));
    return s;
  }
  if (parseSource(text, s)) return s;
  // Every other protocol and every dist-tag is read as a range and fails
  // there.
  auto range = semver::ParseRange(text);
  if (!range.ok()) return Errorf("invalid registry range: %w", range.error());
  s.Kind = KindRegistry;
  s.Range = std::move(*range);
  return s;
}

namespace {

// A tag is a word that survives URL escaping unchanged.
bool isTagText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// Parse of a trimmed value, reading a word that is no range as a tag.
Result<Specifier> parseOrTag(std::string_view trimmed) {
  auto parsed = Parse(trimmed);
  if (!parsed.ok() && isTagText(trimmed) && !trimmed.starts_with(kAliasPrefix)) {
    Specifier tag;
    tag.Raw = std::string(trimmed);
    tag.Kind = KindTag;
    tag.Tag = std::string(trimmed);
    parsed = std::move(tag);
  }
  return parsed;
}

}  // namespace

Result<Specifier> ParseDeclared(std::string_view text) { return parseOrTag(TrimSpace(text)); }

bool IsSource(Kind kind) {
  return kind == KindDirectory || kind == KindLink || kind == KindLocalTarball || kind == KindTarballURL ||
         kind == KindGit;
}

Specifier Unsupported(std::string_view text) {
  Specifier s;
  s.Raw = std::string(text);
  s.Kind = KindUnsupported;
  return s;
}

Result<Specifier> ParsePublished(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  auto parsed = parseOrTag(trimmed.empty() ? std::string_view("*") : trimmed);
  if (parsed.ok()) parsed->Raw = text.empty() ? std::string("*") : std::string(text);
  return parsed;
}

Result<std::string> Specifier::Published(const semver::Version& target) const {
  if (Kind != KindWorkspace) return Errorf("specifier %q is not a workspace dependency", Raw);
  switch (WorkspaceMode) {
    case WorkspaceAny:
      return target.String();
    case WorkspaceCaret:
      return "^" + target.String();
    case WorkspaceTilde:
      return "~" + target.String();
    case WorkspaceRange:
      return Range.String();
  }
  return Errorf("specifier %q has an unknown workspace mode", Raw);
}

Result<Exemption> ParseExemption(std::string_view text) {
  Exemption out{text, {}};
  if (size_t at = text.rfind('@'); at != std::string_view::npos && at > 0) {
    out.Name = text.substr(0, at);
    out.Version = text.substr(at + 1);
    if (!semver::ParseVersion(out.Version).ok()) return Errorf("invalid version %q in %q", out.Version, text);
  }
  if (Error err = ValidatePackageName(out.Name).error(); !err.ok()) return Errorf("%q: %w", text, err);
  return out;
}

Result<OverrideSelector> ParseOverrideSelector(std::string_view text) {
  OverrideSelector out{text, std::nullopt};
  if (size_t at = text.find('@', 1); at != std::string_view::npos) {
    out.Name = text.substr(0, at);
    std::string_view range = text.substr(at + 1);
    auto parsed = semver::ParseRange(range);
    if (!parsed.ok() || TrimSpace(range).empty()) return Errorf("invalid range %q in %q", range, text);
    out.Range = std::move(*parsed);
  }
  if (Error err = ValidatePackageName(out.Name).error(); !err.ok()) return Errorf("%q: %w", text, err);
  return out;
}

Status ValidatePackageName(std::string_view name) {
  if (name.empty()) return NewError("name is empty");
  if (name.size() > kMaxNameBytes) return NewError("name exceeds 214 bytes");
  if (name.starts_with('@')) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos || slash == 1 || slash + 1 == name.size() ||
        name.find('/', slash + 1) != std::string_view::npos) {
      return NewError("scoped name must be @scope/package");
    }
  } else if (name.find('/') != std::string_view::npos) {
    return NewError("unscoped name contains a slash");
  }
  ZELK_TRY(checkNameCharacters(name, "\\\":*?<>|"));
  // The scope keeps its "@" on disk; only the package part can be a step.
  std::string_view last = name.starts_with('@') ? name.substr(name.find('/') + 1) : name;
  if (isDotStep(last)) return dotStepError(last);
  return Ok();
}

Status ValidateWorkspaceName(std::string_view name) {
  Status err = ValidatePackageName(name);
  if (err.ok() || !name.starts_with('@')) return err;
  std::string_view rest = name.substr(1);
  size_t slashes = 0;
  for (char c : rest) slashes += c == '/';
  if (slashes < 2) return err;
  // A hierarchical scoped name such as @org/tools/cli; it has no length
  // limit. Path steps are judged after the other rules, so that those
  // report first as they always have.
  std::string_view step;
  for (bool scope = true;; scope = false) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty()) return NewError("hierarchical workspace name contains an empty component");
    ZELK_TRY(checkNameCharacters(part, "\\\"/:*?<>|"));
    if (!scope && step.empty() && isDotStep(part)) step = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!step.empty()) return dotStepError(step);
  return Ok();
}

}  // namespace zelk::specifier
