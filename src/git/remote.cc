#include "git/internal/remote.h"

#include <optional>

#include "base/format.h"
#include "git/command.h"
#include "platform/url.h"
#include "semver/range.h"
#include "semver/version.h"

namespace zelk::git {
namespace {

bool hexDigits(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The commit a ref points at: the peeled entry of an annotated tag over
// the tag object itself.
std::string lookup(const std::vector<RemoteRef>& refs, std::string_view name) {
  std::string object;
  for (const RemoteRef& r : refs) {
    if (r.Name.size() == name.size() + 3 && r.Name.starts_with(name) && r.Name.ends_with("^{}")) return r.Object;
    if (r.Name == name) object = r.Object;
  }
  return object;
}

Result<std::string> highestTag(const specifier::GitSource& source, const std::vector<RemoteRef>& refs) {
  auto range = semver::ParseRange(*source.Range);
  if (!range.ok()) return Errorf("git source %q: invalid semver range: %w", platform::RedactUserInfo(source.Raw), range.error());
  std::optional<semver::Version> best;
  std::string bestRef;
  for (const RemoteRef& r : refs) {
    std::string_view name = r.Name;
    if (!name.starts_with("refs/tags/") || name.ends_with("^{}")) continue;
    std::string_view tag = name.substr(10);
    if (tag.starts_with('v')) tag.remove_prefix(1);
    auto version = semver::ParseVersion(tag);
    if (!version.ok() || !range->Satisfies(*version)) continue;
    if (!best || version->Compare(*best) > 0) {
      best = std::move(*version);
      bestRef = r.Name;
    }
  }
  if (!best) return Errorf("no tag of %s satisfies semver:%s", platform::RedactUserInfo(source.URL), *source.Range);
  return lookup(refs, bestRef);
}

}  // namespace

bool IsCommit(std::string_view text) { return text.size() == 40 && hexDigits(text); }

bool MaybeAbbreviated(std::string_view ref) { return ref.size() >= 4 && ref.size() < 40 && hexDigits(ref); }

std::vector<RemoteRef> ParseRemoteRefs(std::string_view text) {
  std::vector<RemoteRef> refs;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !IsCommit(line.substr(0, tab))) continue;
    refs.push_back({std::string(line.substr(tab + 1)), std::string(line.substr(0, tab))});
  }
  return refs;
}

Result<std::vector<RemoteRef>> ListRemote(const Context& ctx, const std::string& url) {
  auto out = Run(ctx, "/", {"ls-remote", "--", url});
  if (!out.ok()) {
    if (ctx.Done()) return ctx.Err();
    std::string detail = FailureDetail(out.error(), url);
    if (detail.empty()) return Errorf("list the refs of %s: %w", platform::RedactUserInfo(url), out.error());
    return Errorf("list the refs of %s: %s", platform::RedactUserInfo(url), detail);
  }
  return ParseRemoteRefs(*out);
}

Result<std::string> PickCommit(const specifier::GitSource& source, const std::vector<RemoteRef>& refs) {
  if (source.Range) return highestTag(source, refs);
  if (source.Ref.empty()) {
    std::string head = lookup(refs, "HEAD");
    if (head.empty()) return Errorf("%s has no HEAD; name a branch, tag or commit after \"#\"", platform::RedactUserInfo(source.URL));
    return head;
  }
  for (std::string_view prefix : {"refs/tags/", "refs/heads/", ""}) {
    std::string found = lookup(refs, std::string(prefix) + source.Ref);
    if (!found.empty()) return found;
  }
  if (IsCommit(source.Ref)) return source.Ref;
  if (MaybeAbbreviated(source.Ref)) return std::string();
  return Errorf("%s has no branch, tag or commit %q", platform::RedactUserInfo(source.URL), source.Ref);
}

}  // namespace zelk::git
