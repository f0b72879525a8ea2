/*
 * Builds reproducible package archives: files are sorted by path and written under package/ as
 * ustar entries with zero owner ids and a fixed time, and the tar stream is then gzipped with a
 * fixed header time. createArchive runs these two steps in that order while collecting each file's
 * listing and the unpacked total. Names over 100 bytes are split into a ustar prefix and name when
 * possible, and otherwise carried in a pax extended header ahead of the entry. writeArtifact
 * commits the finished bytes through a temporary file, a rename and a directory sync.
 */
#include "pack/archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::pack {
namespace {

// The tar record unit: each header is one block and each data region is zero-padded to whole
// blocks.
constexpr size_t kBlock = 512;
// The largest size the 11 octal digits of the size field can hold.
constexpr int64_t kMaxEntrySize = (int64_t{1} << 33) - 1;
// The name of the extended header entry that carries a long or non-ASCII
// path; it stays under package/ for readers that do not know the format.
constexpr std::string_view kPaxHeaderName = "package/PaxHeader";

// Writes value in octal, zero-padded to width-1 digits and closed by NUL.
void putOctal(char* field, size_t width, uint64_t value) {
  // Fills digits from the right; bits beyond width-1 octal digits are dropped. E.g. width 8 and
  // mode 0644 give "0000644" and a NUL.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

// Copies at most width bytes with no terminator; headers are zeroed first, so shorter text ends in
// NUL.
void putText(char* field, size_t width, std::string_view text) {
  // An empty view may carry a null pointer, which memcpy must not see.
  if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Lays out one ustar header at the standard offsets, with zero owner ids and device numbers and
// the fixed kArchiveTime, so the archive depends only on names, modes and contents.
void appendHeader(std::string& out, std::string_view name, std::string_view prefix, char type, int64_t mode,
                  int64_t size) {
  char h[kBlock] = {};
  putText(h, 100, name);
  putOctal(h + 100, 8, static_cast<uint64_t>(mode));
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  putOctal(h + 124, 12, static_cast<uint64_t>(size));
  putOctal(h + 136, 12, static_cast<uint64_t>(kArchiveTime));
  // The checksum is summed with its own field read as eight spaces, as the format requires.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  putOctal(h + 329, 8, 0);
  putOctal(h + 337, 8, 0);
  putText(h + 345, 155, prefix);
  // 512 unsigned bytes sum to at most 512 × 255 = 130560, under 8^6 = 262144, so six octal digits
  // always hold it.
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits, NUL, space.
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, kBlock);
}

void appendPadded(std::string& out, std::string_view data) {
  out.append(data);
  // 700 bytes get 324 zeros to reach 1024; 1024 bytes get none, thanks to the outer modulo.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One "%d path=%s\n" record whose length counts its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  // body counts key, value, the space, the '=' and the newline; length then grows until its own
  // digit count plus body equals it. For "path" and a 100-byte value, body is 107, the guess 108
  // becomes 3 + 107 = 110, and 110 holds.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A non-ASCII name always takes a pax record. An ASCII name over 100 bytes is split at the last
// '/' within its first 156 bytes, keeping the prefix within 155; with no such slash, a remainder
// over 100 bytes, or a trailing slash, pax is used. E.g. 130 bytes with the slash at index 40
// gives a 40-byte prefix and an 89-byte name.
void appendEntry(std::string& out, const std::string& name, const archiveFile& f) {
  std::string_view n = name;
  std::string_view prefix;
  bool pax = !ascii(n);
  if (!pax && n.size() > 100) {
    size_t slash = n.substr(0, 156).rfind('/');
    if (slash == std::string_view::npos || n.size() - slash - 1 > 100 || slash + 1 == n.size()) {
      pax = true;
    } else {
      prefix = n.substr(0, slash);
      n = n.substr(slash + 1);
    }
  }
  std::string fallback;
  if (pax) {
    std::string record = paxRecord("path", name);
    // The extended header is its own 'x' entry whose data is the record; it applies to the entry
    // that follows.
    appendHeader(out, kPaxHeaderName, "", 'x', 0644, static_cast<int64_t>(record.size()));
    appendPadded(out, record);
    // A reader without extended headers sees a plain ASCII stand-in.
    fallback = name.substr(0, 100);
    for (char& c : fallback) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    n = fallback;
    prefix = {};
  }
  appendHeader(out, n, prefix, '0', f.mode, static_cast<int64_t>(f.data.size()));
  appendPadded(out, f.data);
}

}  // namespace

// Takes the pointers by value and sorts them by path, so output does not depend on input order;
// entries and unpackedSize are filled only when non-null.
Result<std::string> tarStream(std::vector<const archiveFile*> files, std::vector<File>* entries,
                                    int64_t* unpackedSize) {
  std::sort(files.begin(), files.end(), [](const archiveFile* a, const archiveFile* b) { return a->path < b->path; });
  // Estimate: up to three blocks of overhead per file (pax header, pax record, entry header) plus
  // its data, and the two closing blocks.
  size_t total = 2 * kBlock;
  for (const archiveFile* f : files) total += 3 * kBlock + f->data.size();
  std::string out;
  out.reserve(total);
  int64_t unpacked = 0;
  for (const archiveFile* f : files) {
    std::string name = platform::Clean("package/" + f->path);
    // A size beyond the 11 octal digits fails the whole stream before that entry is appended.
    if (static_cast<int64_t>(f->data.size()) > kMaxEntrySize) {
      return Errorf("write tar header %s: %w", name, NewError("file is too large for the size field"));
    }
    appendEntry(out, name, *f);
    unpacked += static_cast<int64_t>(f->data.size());
    // substr(8) drops "package/", so the listing holds paths relative to the package root.
    if (entries) entries->push_back(File{name.substr(8), static_cast<int64_t>(f->data.size()), f->mode});
  }
  out.append(2 * kBlock, '\0');
  if (unpackedSize) *unpackedSize = unpacked;
  return out;
}

Result<std::string> gzipBytes(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip wrapper rather than a zlib one, at level 9.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Errorf("gzip: %s", z.msg ? z.msg : "cannot initialize the compressor");
  }
  // A zeroed header stores no name; the fixed time and os 255, gzip's "unknown", keep the bytes
  // the same on every machine. It must be set before the first deflate call.
  gz_header header{};
  header.time = static_cast<uLong>(kArchiveTime);
  header.os = 255;
  deflateSetHeader(&z, &header);
  // Sized from deflateBound with extra room so a single Z_FINISH call can finish; any other result
  // than Z_STREAM_END is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Errorf("gzip: compression did not finish (%d)", rc);
  out.resize(written);
  return out;
}

Result<builtArchive> createArchive(const std::vector<archiveFile>& files) {
  std::vector<const archiveFile*> list;
  list.reserve(files.size());
  for (const archiveFile& f : files) list.push_back(&f);
  builtArchive a;
  std::string tar = ZELK_TRY(tarStream(std::move(list), &a.files, &a.unpackedSize));
  a.bytes = ZELK_TRY(gzipBytes(tar));
  return a;
}

checksumPair checksums(std::string_view bytes) {
  return {Sprintf("%x", platform::SHA1(bytes)), "sha512-" + platform::EncodeBase64(platform::SHA512(bytes))};
}

// "@scope/name" at 1.2.3 gives "scope-name-1.2.3.tgz".
std::string artifactFilename(std::string_view name, std::string_view version) {
  if (name.starts_with('@')) name.remove_prefix(1);
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '-');
  out.append("-").append(version).append(".tgz");
  return out;
}

Status writeArtifact(const std::string& destination, std::string_view bytes) {
  std::string dir = platform::Dir(destination);
  // The temporary file sits in the destination's directory, so the rename stays within it; cleanup
  // covers that name on any earlier return and is dismissed once the rename has moved it.
  auto tmp = platform::CreateTemp(dir, ".zelk-pack-*.tgz");
  if (!tmp.ok()) return Errorf("create artifact %s: %w", destination, tmp.error());
  platform::RemoveOnExit cleanup(tmp->Name());
  ZELK_TRY(tmp->Chmod(0644));
  // Written, synced and closed before the rename, so the file takes the destination name only once
  // complete; the directory sync then records the rename itself.
  if (Status st = tmp->Write(bytes); !st.ok()) return Errorf("write artifact %s: %w", destination, st.error());
  if (Status st = tmp->Sync(); !st.ok()) return Errorf("write artifact %s: %w", destination, st.error());
  if (Status st = tmp->Close(); !st.ok()) return Errorf("close artifact %s: %w", destination, st.error());
  if (Status st = platform::Rename(tmp->Name(), destination); !st.ok()) {
    return Errorf("commit artifact %s: %w", destination, st.error());
  }
  cleanup.Dismiss();
  if (Status st = platform::SyncDir(dir); !st.ok()) return Errorf("commit artifact %s: %w", destination, st.error());
  return Ok();
}

}  // namespace zelk::pack
