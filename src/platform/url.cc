#include "platform/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/format.h"

namespace zelk::platform {

namespace {

struct urlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

std::optional<std::string> component(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The length of a leading "scheme:", or 0 when the text starts with none.
size_t schemeLength(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return 0;
  }
  return colon + 1;
}

// curl repairs sloppy input such as "http:/host" or "http:///host" into a
// URL with a host. A URL must say what it means, so the scheme has to be
// followed by "//" and an authority that does not start with another "/".
bool hasAuthority(std::string_view text) {
  size_t n = schemeLength(text);
  if (n == 0) return false;
  std::string_view rest = text.substr(n);
  return rest.starts_with("//") && !rest.starts_with("///");
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// curl passes "%" signs that start no escape, such as "a%zz.tgz"; such a
// text is no URL. The query is left to its readers.
bool wellFormedEscapes(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : text.substr(hash + 1);
  for (std::string_view part : {before.substr(0, before.find('?')), fragment}) {
    for (size_t i = part.find('%'); i != std::string_view::npos; i = part.find('%', i + 1)) {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
    }
  }
  return true;
}

// Whether the authority of an absolute text (after "scheme://") holds "@".
bool authorityHasAt(std::string_view text) {
  std::string_view rest = text.substr(schemeLength(text) + 2);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

Error invalid(std::string_view text) { return Errorf("invalid URL %q", text); }

URL fromHandle(CURLU* handle, bool hasUserInfo) {
  URL url;
  url.Scheme = component(handle, CURLUPART_SCHEME).value_or("");
  for (char& c : url.Scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  url.HasUserInfo = hasUserInfo;
  if (hasUserInfo) {
    url.UserInfo = component(handle, CURLUPART_USER).value_or("");
    if (auto password = component(handle, CURLUPART_PASSWORD)) url.UserInfo += ":" + *password;
  }
  url.Hostname = component(handle, CURLUPART_HOST).value_or("");
  url.Port = component(handle, CURLUPART_PORT).value_or("");
  url.RawPath = component(handle, CURLUPART_PATH).value_or("/");
  url.Path = component(handle, CURLUPART_PATH, CURLU_URLDECODE).value_or(url.RawPath);
  url.Query = component(handle, CURLUPART_QUERY).value_or("");
  url.Fragment = component(handle, CURLUPART_FRAGMENT).value_or("");
  return url;
}

}  // namespace

std::string URL::Host() const { return Port.empty() ? Hostname : Hostname + ":" + Port; }

std::string URL::Sanitized() const { return Scheme + "://" + Host() + RawPath; }

std::string URL::String() const {
  std::string text = Scheme + "://";
  if (HasUserInfo) text += UserInfo + "@";
  text += Host() + RawPath;
  if (!Query.empty()) text += "?" + Query;
  if (!Fragment.empty()) text += "#" + Fragment;
  return text;
}

void URL::AppendSegment(std::string_view segment) {
  if (Path.ends_with('/')) Path.pop_back();
  if (RawPath.ends_with('/')) RawPath.pop_back();
  Path += "/";
  Path += segment;
  RawPath += "/" + EscapePathSegment(segment);
}

Result<URL> ParseURL(std::string_view text) {
  // curl reads a C string: an embedded NUL would silently cut the URL.
  if (text.find('\0') != std::string_view::npos || !hasAuthority(text) || !wellFormedEscapes(text)) {
    return invalid(text);
  }
  urlHandle handle(curl_url());
  std::string owned(text);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid(text);
  }
  return fromHandle(handle.get(), authorityHasAt(text));
}

Result<URL> URL::Resolve(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos || !wellFormedEscapes(reference)) return invalid(reference);
  size_t scheme = schemeLength(reference);
  if (scheme > 0) return ParseURL(reference);
  // A scheme-relative reference keeps this URL's scheme and is then an
  // absolute URL like any other.
  if (reference.starts_with("//")) return ParseURL(Scheme + ":" + std::string(reference));
  if (reference.empty()) {
    URL same = *this;
    same.Fragment.clear();
    return same;
  }
  urlHandle handle(curl_url());
  std::string base = String();
  std::string owned(reference);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return invalid(reference);
  }
  // The authority is this URL's own: its user information, if any, stays.
  URL resolved = fromHandle(handle.get(), HasUserInfo);
  return resolved;
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Where the user information of a URL lies (before the "@" of its
// authority); a length of 0 when it has none.
std::pair<size_t, size_t> userinfoSpan(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // The scp-like "user:password@host:path" that git and ssh accept: its
    // login name alone ("git@host:path") is no secret, a password is.
    std::string_view head = url.substr(0, url.find('/'));
    size_t at = head.rfind('@');
    if (at == std::string_view::npos || head.find(':', at) == std::string_view::npos) return {0, 0};
    if (head.substr(0, at).find(':') == std::string_view::npos) return {0, 0};
    return {0, at};
  }
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  return {start, at};
}

}  // namespace

std::string RedactUserInfo(std::string_view url) {
  auto [start, length] = userinfoSpan(url);
  if (length == 0) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + length));
}

std::string RedactUserInfoIn(std::string_view text, std::string_view url) {
  auto [start, length] = userinfoSpan(url);
  std::string out(text);
  if (length == 0) return out;
  std::string_view userinfo = url.substr(start, length);
  for (size_t pos = out.find(userinfo); pos != std::string::npos; pos = out.find(userinfo, pos + 3)) {
    out.replace(pos, userinfo.size(), "***");
  }
  return out;
}

std::string ShownURL(std::string_view text) {
  if (auto url = ParseURL(text); url.ok()) return url->Sanitized();
  std::string_view kept = text.substr(0, text.find_first_of("?#"));
  return RedactUserInfo(kept);
}

}  // namespace zelk::platform
