#pragma once

// Test helpers of the install module: a tiny tar writer for hand-made
// archives with exactly the entries a case needs, hostile ones included,
// gzip-compressed with zlib; and a listing of a tree for comparisons.

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/walk.h"

namespace zelk::store::testing {

struct tarEntry {
  std::string name;
  char type = '0';
  std::string body;
  std::string linkname{};
  unsigned mode = 0644;
  std::map<std::string, std::string> pax{};  // written as a PAX header before the entry
  bool gnuLongName = false;                // the name goes in a GNU 'L' record
};

// Zero-padded octal digits filling width - 1 bytes, then a NUL.
inline void putOctal(char* field, size_t width, unsigned long value) {
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

inline std::string tarHeader(const std::string& name, char type, size_t size, const std::string& linkname,
                             unsigned mode) {
  std::string block(512, '\0');
  char* h = block.data();
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  putOctal(h + 100, 8, mode);
  putOctal(h + 108, 8, 0);
  putOctal(h + 116, 8, 0);
  putOctal(h + 124, 12, size);
  putOctal(h + 136, 12, 499162500);
  h[156] = type;
  std::memcpy(h + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  return block;
}

inline void appendRecord(std::string& out, const std::string& name, char type, const std::string& body,
                         const std::string& linkname, unsigned mode) {
  out += tarHeader(name, type, body.size(), linkname, mode);
  out += body;
  out.append((512 - body.size() % 512) % 512, '\0');
}

inline std::string paxRecord(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

inline std::string tarArchive(const std::vector<tarEntry>& entries) {
  std::string out;
  for (const tarEntry& e : entries) {
    if (!e.pax.empty()) {
      std::string body;
      for (const auto& [k, v] : e.pax) body += paxRecord(k, v);
      appendRecord(out, "PaxHeaders/entry", 'x', body, "", 0644);
    }
    if (e.gnuLongName) appendRecord(out, "././@LongLink", 'L', e.name + std::string(1, '\0'), "", 0644);
    appendRecord(out, e.name.substr(0, 100), e.type, e.body, e.linkname, e.mode);
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzipBytes(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string packageArchive(const std::vector<tarEntry>& entries) { return gzipBytes(tarArchive(entries)); }

// Every path below root (links not followed) with what it is: "d" for a
// directory, "l:" and the text of a link, "f:" and the content of a file.
inline std::map<std::string, std::string> listTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::string start = root + "/";
  (void)platform::WalkDir(start, [&](const std::string& path, const platform::DirEntry* entry,
                                     const Error& err) -> Status {
    if (!err.ok()) return err;
    if (path.size() <= start.size()) return Ok();
    std::string rel = path.substr(start.size());
    if (entry->Type == platform::FileType::Directory) {
      out[rel] = "d";
    } else if (entry->Type == platform::FileType::Symlink) {
      out[rel] = "l:" + platform::Readlink(path).value();
    } else {
      out[rel] = "f:" + platform::ReadFile(path).value();
    }
    return Ok();
  });
  return out;
}

}  // namespace zelk::store::testing
