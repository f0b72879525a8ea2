#include "store/store.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/extract.h"

namespace zelk::store {
namespace {

constexpr std::string_view kIndexName = "index";
constexpr std::string_view kPackageDir = "package";
constexpr std::string_view kIndexHeader = "zelk store index 2\n";

std::string entryName(std::string_view integrity) { return Sprintf("%x", platform::SHA256(integrity)); }

// After the header, one record per entry, each ended by a zero byte: for
// a file "f" and its size, modification and change times (seconds and
// nanoseconds each), inode and permission bits in decimal and its digest,
// for a directory "d" and its permission bits, for a link "l"; each field
// followed by a space, then the relative path, and for a link a zero byte
// and its text.
std::string encodeIndex(const storeIndex& index) {
  std::string out(kIndexHeader);
  for (const auto& [path, e] : index) {
    if (e.kind == 'f') {
      out += Sprintf("f %d %d %d %d %d %d %d %s ", e.size, e.mtimeSec, e.mtimeNsec, e.ctimeSec, e.ctimeNsec, e.ino,
                     e.mode, e.digest);
    } else if (e.kind == 'd') {
      out += Sprintf("d %d ", e.mode);
    } else {
      out += "l ";
    }
    out += path;
    out.push_back('\0');
    if (e.kind == 'l') {
      out += e.target;
      out.push_back('\0');
    }
  }
  return out;
}

template <class T>
bool takeNumber(std::string_view& record, T& out) {
  size_t space = record.find(' ');
  if (space == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(record.data(), record.data() + space, out);
  if (ec != std::errc() || end != record.data() + space) return false;
  record.remove_prefix(space + 1);
  return true;
}

bool takeWord(std::string_view& record, std::string& out) {
  size_t space = record.find(' ');
  if (space == std::string_view::npos) return false;
  out = std::string(record.substr(0, space));
  record.remove_prefix(space + 1);
  return true;
}

// The text up to the next zero byte, which is consumed.
std::optional<std::string_view> takeField(std::string_view& text) {
  size_t end = text.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end + 1);
  return field;
}

std::optional<storeIndex> decodeIndex(std::string_view text) {
  if (!text.starts_with(kIndexHeader)) return std::nullopt;
  text.remove_prefix(kIndexHeader.size());
  storeIndex out;
  while (!text.empty()) {
    std::optional<std::string_view> field = takeField(text);
    if (!field || field->size() < 2 || (*field)[1] != ' ') return std::nullopt;
    std::string_view record = *field;
    storedEntry e;
    e.kind = record[0];
    record.remove_prefix(2);
    bool ok = false;
    if (e.kind == 'f') {
      ok = takeNumber(record, e.size) && takeNumber(record, e.mtimeSec) && takeNumber(record, e.mtimeNsec) &&
           takeNumber(record, e.ctimeSec) && takeNumber(record, e.ctimeNsec) && takeNumber(record, e.ino) &&
           takeNumber(record, e.mode) && takeWord(record, e.digest) && e.digest.size() == 64;
    } else if (e.kind == 'd') {
      ok = takeNumber(record, e.mode);
    } else if (e.kind == 'l') {
      std::optional<std::string_view> target = takeField(text);
      ok = target.has_value();
      if (ok) e.target = std::string(*target);
    }
    if (!ok || record.empty()) return std::nullopt;
    out.emplace(std::string(record), std::move(e));
  }
  return out;
}

// Removes an entry without ever showing a half-removed one under its
// name: it is renamed aside first. One that another install removed
// already is no failure.
void dropEntry(const std::string& storeDir, const std::string& entry) {
  Result<std::string> aside = platform::MkdirTemp(storeDir, ".gone-*");
  if (!aside.ok()) return;
  (void)platform::Rename(entry, platform::Join(*aside, "entry"));
  (void)platform::RemoveAll(*aside);
}

// What killed installs left in the store, removed once per process before
// it first adds: every entry put aside, and every entry begun over a day
// ago (one still being written is younger).
void sweep(const std::string& storeDir) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(storeDir).second) return;
  }
  Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(storeDir);
  if (!entries.ok()) return;
  const time_t dayAgo = std::time(nullptr) - 24 * 60 * 60;
  for (const platform::DirEntry& e : *entries) {
    const std::string path = platform::Join(storeDir, e.Name);
    struct stat st;
    if (e.Name.starts_with(".gone-") ||
        (e.Name.starts_with(".new-") && ::lstat(path.c_str(), &st) == 0 && st.st_mtime < dayAgo)) {
      (void)platform::RemoveAll(path);
    }
  }
}

Status emptyDirectory(const std::string& dir) {
  ZELK_TRY(platform::RemoveAll(dir));
  return platform::Mkdir(dir, 0755);
}

}  // namespace

Result<bool> packageStore::place(std::string_view integrity, const std::string& target, fillMode mode) const {
  if (integrity.empty() || dir.empty()) return false;
  const std::string entry = platform::Join(dir, entryName(integrity));
  Result<platform::FileInfo> info = platform::Lstat(entry);
  if (!info.ok()) return false;
  if (!info->IsDir()) {
    dropEntry(dir, entry);
    return false;
  }
  Result<std::string> text = platform::ReadFile(platform::Join(entry, kIndexName), {.NoFollow = true});
  std::optional<storeIndex> index = text.ok() ? decodeIndex(*text) : std::nullopt;
  if (!index) {
    // Not one this store wrote: unpacked afresh.
    dropEntry(dir, entry);
    return false;
  }
  Result<fillResult> filled = fillPackage(platform::Join(entry, kPackageDir), target, *index, mode);
  if (filled.ok() && filled->complete) {
    // Records whose times moved with the bytes unchanged are kept as they
    // are now; when that cannot be written the files are read again next
    // time.
    if (filled->refreshed) {
      (void)platform::WriteFileAtomic(platform::Join(entry, kIndexName), encodeIndex(*index), 0644, ".index-*");
    }
    return true;
  }
  // A changed entry goes; any other failure (another install dropping the
  // entry meanwhile, a full disk) is met again, and reported, by the
  // unpacking of the archive.
  if (filled.ok()) dropEntry(dir, entry);
  ZELK_TRY(emptyDirectory(target));
  return false;
}

bool packageStore::holds(std::string_view integrity) const {
  return platform::Lstat(platform::Join(dir, entryName(integrity))).ok();
}

Status packageStore::add(std::string_view integrity, std::string_view bytes) const {
  if (integrity.empty() || dir.empty()) return NewError("no store for a package without integrity");
  ZELK_TRY(platform::MkdirAll(dir, 0755));
  const std::string entry = platform::Join(dir, entryName(integrity));
  if (platform::Lstat(platform::Join(entry, kIndexName)).ok()) return Ok();
  sweep(dir);
  if (platform::Lstat(entry).ok()) dropEntry(dir, entry);
  const std::string temp = ZELK_TRY(platform::MkdirTemp(dir, ".new-*"));
  auto fill = [&]() -> Status {
    const std::string files = platform::Join(temp, kPackageDir);
    ZELK_TRY(platform::Mkdir(files, 0755));
    ZELK_TRY(extractPackage(bytes, files, maxUnpackedSize));
    storeIndex index;
    ZELK_TRY(platform::WalkDir(files, [&](const std::string& path, const platform::DirEntry*, const Error& err) -> Status {
      if (!err.ok()) return err;
      if (path == files) return Ok();
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return platform::NewPathError("lstat", path, errno);
      index[path.substr(files.size() + 1)] = ZELK_TRY(recordEntry(AT_FDCWD, path, st, path));
      return Ok();
    }));
    ZELK_TRY(platform::WriteFile(platform::Join(temp, kIndexName), encodeIndex(index), 0644));
    return platform::Rename(temp, entry);
  };
  Status filled = fill();
  if (filled.ok()) return Ok();
  (void)platform::RemoveAll(temp);
  if (As<UnpackedSizeError>(filled.error()) != nullptr) return filled;
  // Another install stored it meanwhile: its entry serves.
  if (platform::Lstat(platform::Join(entry, kIndexName)).ok()) return Ok();
  return filled;
}

}  // namespace zelk::store
