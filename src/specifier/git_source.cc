/*
 * ParseGitSource splits a value at its first "#" and rejects white space or control bytes anywhere
 * in it. It turns the part before "#" into a URL with repositoryURL and reads the fragment as
 * either a ref or a semver range. repositoryURL tries the kHosts prefixes first, then the kSchemes
 * prefixes, then "gist:", and finally a bare owner/repo read as GitHub. The first prefix that
 * matches decides the result, even when the rest of the value is then rejected.
 */
#include "specifier/git_source.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "platform/url.h"

namespace zelk::specifier {
namespace {

// For each hosted shorthand, the owner/repo path is appended to this base and ".git" is added.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHosts = {{
    {"github:", "https://github.com/"},
    {"gitlab:", "https://gitlab.com/"},
    {"bitbucket:", "https://bitbucket.org/"},
}};

// The "git+" prefix is dropped, keeping the scheme itself. Values for ssh are passed on to sshURL.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSchemes = {{
    {"git+https://", "https://"},
    {"git+http://", "http://"},
    {"git+ssh://", "ssh://"},
    {"git+file://", "file://"},
    {"git://", "git://"},
}};

bool shorthandChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// "owner/repo" of a hosted repository: one slash, names of letters, digits,
// "-", "_" and ".", the owner not starting with "." or "-".
bool validShorthand(std::string_view path) {
  size_t slash = path.find('/');
  // Rejects "o" (no slash), "/r" (empty owner) and "o/" (empty repository).
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return false;
  if (path.find('/', slash + 1) != std::string_view::npos) return false;
  if (path[0] == '.' || path[0] == '-' || path[slash + 1] == '-') return false;
  for (char c : path) {
    if (c != '/' && !shorthandChar(c)) return false;
  }
  // A repository named "." or ".." is refused, since it is a path step.
  return path.substr(slash + 1) != "." && path.substr(slash + 1) != "..";
}

bool plainText(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes of 0x80 and above pass, so UTF-8 text is not rejected here.
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// "ssh://user@host:path" is the scp-like "user@host:path" unless what
// follows the colon is a port.
std::string sshURL(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t colon = authority.rfind(':');
  // A "]" marks a bracketed IPv6 host, whose colons are not port separators, so the URL form is
  // kept.
  if (colon == std::string_view::npos || authority.find(']') != std::string_view::npos) {
    return "ssh://" + std::string(rest);
  }
  std::string_view port = authority.substr(colon + 1);
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) return "ssh://" + std::string(rest);
  return std::string(rest);
}

Result<std::string> repositoryURL(std::string_view text) {
  for (const auto& [prefix, base] : kHosts) {
    if (!text.starts_with(prefix)) continue;
    std::string_view path = text.substr(prefix.size());
    // Dropping ".git" before the check makes "o/r" and "o/r.git" both yield ".../o/r.git".
    if (path.ends_with(".git")) path.remove_suffix(4);
    if (!validShorthand(path)) return NewError("expected owner/repository after " + std::string(prefix));
    return std::string(base) + std::string(path) + ".git";
  }
  for (const auto& [prefix, scheme] : kSchemes) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    // A leading "-" is refused, so that no value starts with a dash, as in "-oProxyCommand=x/r".
    if (rest.empty() || rest[0] == '-') return NewError("the repository URL has no host or path");
    if (scheme == "ssh://") return sshURL(rest);
    if (scheme != "file://" && (rest[0] == '/' || rest[0] == ':')) return NewError("the repository URL has no host");
    return std::string(scheme) + std::string(rest);
  }
  if (text.starts_with("gist:")) {
    // gist:[owner/]id; the owner plays no part in the URL.
    std::string_view id = text.substr(5);
    // "gist:o/abc123" gives the id "abc123".
    if (size_t slash = id.find('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
    if (id.ends_with(".git")) id.remove_suffix(4);
    // Putting "gist/" in front lets validShorthand's one-slash rule check the id alone.
    // "gist:o/a/b" leaves "a/b" and fails.
    if (!validShorthand("gist/" + std::string(id))) return NewError("expected a gist id after gist:");
    return "https://gist.github.com/" + std::string(id) + ".git";
  }
  std::string_view path = text;
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (validShorthand(path)) return "https://github.com/" + std::string(path) + ".git";
  return NewError("not a git repository URL");
}

}  // namespace

Result<GitSource> ParseGitSource(std::string_view text) {
  GitSource out;
  out.Raw = std::string(text);
  std::string_view repo = text;
  std::string_view fragment;
  bool hasFragment = false;
  // Only the first "#" splits the value; any later "#" stays in the fragment.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    repo = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }
  // Error messages hide user information: "user:secret@" is shown as "***@".
  auto fail = [&](std::string_view why) { return Errorf("invalid git source %q: %s", platform::RedactUserInfo(text), why); };
  if (!plainText(text)) return fail("it contains white space or control characters");
  auto url = repositoryURL(repo);
  if (!url.ok()) return fail(url.error().Message());
  out.URL = std::move(*url);
  if (hasFragment) {
    if (fragment.empty()) return fail("nothing follows \"#\"");
    // Rejects a fragment holding "::", such as "main::semver:^1".
    if (fragment.find("::") != std::string_view::npos) return fail("only one of a ref or semver: may follow \"#\"");
    if (fragment.starts_with("semver:")) {
      std::string_view range = fragment.substr(7);
      if (range.empty()) return fail("semver: names no range");
      out.Range = std::string(range);
    } else {
      // A ref starting with "-", as in "--upload-pack=x", is refused.
      if (fragment[0] == '-') return fail("a ref may not begin with \"-\"");
      out.Ref = std::string(fragment);
    }
  }
  return out;
}

}  // namespace zelk::specifier
