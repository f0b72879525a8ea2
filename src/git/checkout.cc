/*
 * Turns a git source into a packed npm-style archive. Resolve settles on a commit, either taken
 * directly or picked from the listed remote refs, and then reads the cache or builds. build checks
 * the commit out into a temporary directory, runs an approved prepare script if the package has
 * one, packs the result and writes it to the cache. Both sides locate the cache file through
 * CachePath. LockedArchive returns a cached or rebuilt archive only when its integrity equals the
 * locked value.
 */
#include "git/checkout.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "git/command.h"
#include "git/internal/remote.h"
#include "manifest/manifest.h"
#include "pack/archive.h"
#include "pack/packer.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/url.h"

namespace zelk::git {
namespace {

// The largest cached archive read back.
constexpr int64_t kMaxArchiveSize = int64_t(512) << 20;

// Each byte becomes two lowercase digits, high nibble first. For byte 0xA7, c >> 4 is 10 and gives
// 'a', and c & 15 is 7 and gives '7', producing "a7".
std::string hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs one git command in dir. On failure, cancellation is reported first. Otherwise the message
// is FailureDetail's text when it has one, or the wrapped git error when it does not. The URL is
// always shown with its user info redacted.
Status gitStep(const Context& ctx, const std::string& dir, const std::string& url,
               const std::vector<std::string>& args, std::string_view what) {
  auto out = Run(ctx, dir, args);
  if (out.ok()) return Ok();
  // Checked after the failure, so a git command stopped by cancellation surfaces as the context's
  // error rather than as a git failure.
  if (ctx.Done()) return ctx.Err();
  std::string detail = FailureDetail(out.error(), url);
  if (detail.empty()) return Errorf("%s %s: %w", what, platform::RedactUserInfo(url), out.error());
  return Errorf("%s %s: %s", what, platform::RedactUserInfo(url), detail);
}

// Fetches commit (or, when it is abbreviated, the whole history, in which
// it is then looked up) into a new repository in dir and checks it out.
// Returns the full commit.
Result<std::string> checkOut(const Context& ctx, const std::string& url, const std::string& commit,
                             const std::string& dir) {
  // The empty --template= copies no template files into the new repository.
  ZELK_TRY(gitStep(ctx, dir, url, {"init", "--quiet", "--template="}, "create a repository for"));
  std::string full = commit;
  bool fetched = false;
  if (IsCommit(commit)) {
    // A shallow fetch of just that commit. Its failure is not reported, because the full fetch
    // below takes over.
    fetched = Run(ctx, dir, {"fetch", "--quiet", "--no-tags", "--depth", "1", "--", url, commit}).ok();
    // Without this check, a fetch interrupted by cancellation would be treated like a refused one
    // and start the full fetch.
    if (ctx.Done()) return ctx.Err();
  }
  if (!fetched) {
    // A server that lets no commit but the tips of refs be asked for, or a
    // commit named by its first digits: the whole history it is.
    ZELK_TRY(gitStep(ctx, dir, url,
                     {"fetch", "--quiet", "--tags", "--", url, "+refs/heads/*:refs/remotes/origin/*"}, "fetch"));
    // ^{commit} requires the name to resolve to a commit, and expands abbreviated digits.
    // --end-of-options keeps a value that starts with '-' from being read as an option.
    auto parsed = Run(ctx, dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", commit + "^{commit}"});
    if (!parsed.ok()) {
      if (ctx.Done()) return ctx.Err();
      return Errorf("%s has no commit %s", platform::RedactUserInfo(url), commit);
    }
    // rev-parse prints the full commit followed by a newline, which TrimSpace removes.
    full = std::string(TrimSpace(*parsed));
  }
  ZELK_TRY(gitStep(ctx, dir, url, {"-c", "advice.detachedHead=false", "checkout", "--quiet", "--detach", full},
                   "check out " + full + " of"));
  return full;
}

Result<Built> build(const Context& ctx, const std::string& label, const std::string& url, const std::string& commit,
                    const BuildOptions& options) {
  // Refused before any temporary directory is made, since building always fetches.
  if (options.Offline) return Errorf("%s at %s is not in the cache and nothing may be fetched offline", label, commit);
  platform::TempDir tmp = ZELK_TRY(platform::TempDir::Make(platform::TempDirectory(), "zelk-git-*"));
  // Passable, not readable: under root, the scripts of prepare and of the
  // checkout's dependencies run as another user, who must reach them.
  ::chmod(tmp.Path().c_str(), 0711);
  std::string dir = platform::Join(tmp.Path(), "package");
  ZELK_TRY(platform::Mkdir(dir, 0711));
  Built out;
  out.Commit = ZELK_TRY(checkOut(ctx, url, commit, dir));
  std::string manifestPath = platform::Join(dir, "package.json");
  manifest::ManifestPtr m = ZELK_TRY(manifest::Read(manifestPath));
  // Checked before prepare runs, and again in effect after it, because the manifest is read a
  // second time.
  if (m->Name.empty() || !m->Version) return Errorf("%s: package.json must name the package and its version", label);
  // The checks run in order: scripts disabled, approval for this name, version and origin, then a
  // callback that can run the script. The first one that fails decides the error.
  if (m->Scripts.contains("prepare")) {
    if (options.NoScripts) {
      return Errorf("%s: package %s@%s has a prepare script, which --ignore-scripts and --lockfile-only do not run",
                    label, m->Name, m->Version->String());
    }
    const std::string origin = url.starts_with("git+") || url.starts_with("git://") ? url : "git+" + url;
    if (!options.ScriptsApproved || !options.ScriptsApproved(m->Name, m->Version->String(), origin)) {
      return Errorf(
          "%s: package %s@%s has a prepare script, which runs only when allowScripts approves the package",
          label, m->Name, m->Version->String());
    }
    if (!options.Prepare) return Errorf("%s: nothing here can run its prepare script", label);
    if (Status st = options.Prepare(ctx, dir, origin); !st.ok()) return Errorf("prepare %s: %w", label, st.error());
    // Read again because prepare can change package.json, and the packed name and version come
    // from this copy.
    m = ZELK_TRY(manifest::Read(manifestPath));
  }
  pack::packedDirectory packed = ZELK_TRY(pack::PackDirectory(*m, dir, dir, nullptr));
  out.Name = m->Name;
  out.Version = m->Version ? m->Version->String() : std::string();
  // Computed from the bytes before they are moved into out.Archive.
  out.Integrity = pack::checksums(packed.archive.bytes).integrity;
  out.Archive = std::move(packed.archive.bytes);
  out.Manifest = std::move(packed.manifest);
  if (!options.CacheDir.empty()) {
    std::string path = CachePath(options.CacheDir, url, out.Commit);
    std::string cacheDir = platform::Dir(path);
    // A cache that cannot be written costs a later fetch, nothing more.
    if (platform::MkdirAll(cacheDir, 0755).ok()) {
      (void)platform::WriteFileAtomic(path, out.Archive, 0644, ".archive-*");
    }
  }
  return out;
}

// The package.json inside an archive built here.
Result<std::string> archivedManifest(std::string_view bytes) {
  // A libarchive reader over the bytes in memory, limited to gzip-compressed tar. The unique_ptr
  // frees it on every return.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return NewError("unreadable archive");
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    // Only this exact path matches, which is where the archives built here put the manifest.
    if (std::string_view(archive_entry_pathname(entry)) != "package/package.json") continue;
    std::string text;
    char buffer[16384];
    // archive_read_data returns 0 at the end of the entry and a negative value on error. The size
    // check runs before each append, so text can pass the limit by at most one buffer of 16384
    // bytes.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buffer, sizeof(buffer))) != 0;) {
      if (n < 0 || text.size() > size_t(platform::kMaxTextFileSize)) return NewError("unreadable archive");
      text.append(buffer, size_t(n));
    }
    return text;
  }
  return NewError("archive holds no package/package.json");
}

// The package of a cached archive; nothing when the cache holds none that
// reads.
std::optional<Built> cached(const std::string& cacheDir, const std::string& url, const std::string& commit) {
  // Every failure returns nothing instead of an error, so the caller falls back to building.
  if (cacheDir.empty()) return std::nullopt;
  auto bytes = platform::ReadFile(CachePath(cacheDir, url, commit), {.Limit = kMaxArchiveSize});
  if (!bytes.ok()) return std::nullopt;
  auto text = archivedManifest(*bytes);
  if (!text.ok()) return std::nullopt;
  auto m = manifest::Parse(CachePath(cacheDir, url, commit), *text);
  if (!m.ok() || (*m)->Name.empty() || !(*m)->Version) return std::nullopt;
  Built out;
  out.Commit = commit;
  out.Name = (*m)->Name;
  out.Version = (*m)->Version->String();
  // Recomputed from the bytes actually read, which lets LockedArchive compare a cache hit against
  // the locked integrity.
  out.Integrity = pack::checksums(*bytes).integrity;
  out.Archive = std::move(*bytes);
  out.Manifest = std::move(*text);
  return out;
}

}  // namespace

// Produces <cacheDir>/git/<first 32 hex digits of SHA-256 of url>-<commit>.tgz. The 32 digits are
// the first 16 bytes of the digest, so one file exists per URL and commit pair.
std::string CachePath(std::string_view cacheDir, std::string_view url, std::string_view commit) {
  return platform::Join(platform::Join(std::string(cacheDir), "git"),
                        hex(platform::SHA256(url)).substr(0, 32) + "-" + std::string(commit) + ".tgz");
}

Result<Built> Resolve(const Context& ctx, const specifier::GitSource& source, const BuildOptions& options) {
  std::string label = Sprintf("git source %s", platform::RedactUserInfo(source.Raw));
  std::string commit;
  // A value that IsCommit accepts is used as is when no Range is given. Anything else needs the
  // remote's refs, which offline mode cannot list.
  if (!source.Range && IsCommit(source.Ref)) {
    commit = source.Ref;
  } else {
    if (options.Offline) return Errorf("%s: refs cannot be listed offline", label);
    std::vector<RemoteRef> refs = ZELK_TRY(ListRemote(ctx, source.URL));
    commit = ZELK_TRY(PickCommit(source, refs));
    // When PickCommit returns nothing, the ref itself is passed on, and checkOut resolves it.
    if (commit.empty()) commit = source.Ref;
  }
  // Only a value that IsCommit accepts is looked up in the cache. Any other value is built, and
  // checkOut turns it into a full commit.
  if (IsCommit(commit)) {
    if (auto hit = cached(options.CacheDir, source.URL, commit)) return std::move(*hit);
  }
  return build(ctx, label, source.URL, commit, options);
}

Result<std::string> LockedArchive(const Context& ctx, const std::string& url, const std::string& commit,
                                  const std::string& integrity, const BuildOptions& options) {
  std::string label = Sprintf("git repository %s", platform::RedactUserInfo(url));
  // A cache hit whose integrity differs from the locked value is ignored and the archive is
  // rebuilt.
  if (auto hit = cached(options.CacheDir, url, commit); hit && hit->Integrity == integrity) {
    return std::move(hit->Archive);
  }
  Built built = ZELK_TRY(build(ctx, label, url, commit, options));
  // Both values must match, so a rebuild that resolves to another commit, or packs to other bytes,
  // is rejected.
  if (built.Commit != commit || built.Integrity != integrity) {
    return Errorf("%s at %s packs to %s, not to the locked %s", label, commit, built.Integrity, integrity);
  }
  return std::move(built.Archive);
}

}  // namespace zelk::git
