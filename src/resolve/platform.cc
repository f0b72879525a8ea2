/*
 * Decides whether a published version fits a target platform, or any platform, from its os, cpu
 * and libc lists. In these lists a leading '!' negates an entry and "any" matches every value.
 * Also fills in target defaults from this machine. The C library is detected from the ELF
 * interpreter of /bin/sh, with a search for a musl loader as the fallback.
 */
#include "resolve/platform.h"

#include <glob.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "platform/fs.h"

namespace zelk::resolve {

namespace {

// The members are references, so a dimension is only valid inside the array built in compatible.
struct dimension {
  std::string_view key;
  const std::string& target;
  const std::vector<std::string>& list;
};

bool globMatches(const std::string& pattern) {
  glob_t matches{};
  // It runs with no flags. An error from glob, or no match, counts as not found, and the results
  // are always freed.
  int rc = glob(pattern.c_str(), 0, nullptr, &matches);
  bool found = rc == 0 && matches.gl_pathc > 0;
  globfree(&matches);
  return found;
}

template <class T>
T readInt(std::string_view bytes, size_t offset, bool little) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    auto byte = static_cast<T>(static_cast<unsigned char>(bytes[offset + (little ? i : sizeof(T) - 1 - i)]));
    value |= static_cast<T>(byte << (8 * i));
  }
  return value;
}

}  // namespace

// A negated entry for value, or "!any", vetoes wherever it stands in the list. Otherwise the value
// must equal some positive entry, or "any". A list that is empty or has only negations passes.
// Matching is case-sensitive, so "Linux" does not match "linux".
bool matchesPlatformList(const std::vector<std::string>& list, std::string_view value) {
  bool positives = false;
  bool matched = false;
  for (const std::string& entry : list) {
    std::string_view text = entry;
    if (text.starts_with('!')) {
      text.remove_prefix(1);
      if (text == value || text == "any") return false;
      continue;
    }
    positives = true;
    if (text == value || text == "any") matched = true;
  }
  return !positives || matched;
}

namespace {

platformVerdict compatible(const std::vector<std::string>& os, const std::vector<std::string>& cpu,
                           const std::vector<std::string>& libc, const Options& target) {
  const dimension dims[] = {{"os", target.OS, os}, {"cpu", target.CPU, cpu}, {"libc", target.Libc, libc}};
  for (const dimension& d : dims) {
    // libc is checked only for a linux target with a known C library. It comes last in dims, so
    // break ends the check.
    if (d.key == "libc" && (target.OS != "linux" || target.Libc.empty())) break;
    if (!matchesPlatformList(d.list, d.target)) {
      return platformVerdict{false, Sprintf("%s=%s is excluded by %v", d.key, d.target, d.list)};
    }
  }
  return platformVerdict{};
}

// Whether some value passes list: one of its positive entries that is not
// negated as well, or any value when it has none; never past "!any".
bool someValueMatches(const std::vector<std::string>& list) {
  bool positives = false;
  for (const std::string& entry : list) {
    // "!any" anywhere rules out every value.
    if (entry == "!any") return false;
  }
  for (const std::string& entry : list) {
    if (entry.starts_with('!')) continue;
    positives = true;
    // For example, ["darwin", "!darwin"] has no passing value, but ["darwin", "!darwin", "linux"]
    // does.
    if (entry == "any" || std::find(list.begin(), list.end(), "!" + entry) == list.end()) return true;
  }
  return !positives;
}

}  // namespace

platformVerdict platformCompatible(const versionMetadata& meta, const Options& target) {
  return compatible(meta.OS, meta.CPU, meta.Libc, target);
}

platformVerdict PlatformSupports(const lockfile::Package& pkg, const Options& target) {
  return compatible(pkg.OS, pkg.CPU, pkg.Libc, target);
}

platformVerdict platformPossible(const versionMetadata& meta) {
  // The C library counts only where linux is the one system it may run on.
  bool positives = false, linuxOnly = matchesPlatformList(meta.OS, "linux");
  for (const std::string& entry : meta.OS) {
    if (entry.starts_with('!')) continue;
    positives = true;
    linuxOnly = linuxOnly && entry == "linux";
  }
  // With no positive os entry, as in [] or ["!win32"], other systems are possible, so libc is not
  // checked.
  linuxOnly = linuxOnly && positives;
  const std::pair<std::string_view, const std::vector<std::string>*> dims[] = {
      {"os", &meta.OS}, {"cpu", &meta.CPU}, {"libc", &meta.Libc}};
  for (const auto& [key, list] : dims) {
    if (key == "libc" && !linuxOnly) break;
    if (!someValueMatches(*list)) return platformVerdict{false, Sprintf("%s %v matches no platform", key, *list)};
  }
  return platformVerdict{};
}

void normalizePlatform(Options& options) {
  if (options.OS.empty()) options.OS = "linux";
  if (options.CPU.empty()) options.CPU = detectCPU();
  if (options.OS == "linux") {
    if (options.Libc.empty()) options.Libc = detectLibc();
  } else {
    // A C library only has a meaning on linux, so a value given for any other OS is dropped.
    options.Libc.clear();
  }
}

std::string detectLibc() { return detail::detectLibcAt(""); }

std::string detectCPU() {
  struct utsname name {};
  // If uname fails, the answer falls back to x64.
  if (uname(&name) != 0) return "x64";
  return detail::cpuName(name.machine);
}

namespace detail {

std::string cpuName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return "arm64";
  // Matches i386 through i686: four characters, a leading 'i' and a final "86".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "ia32";
  // Comes after the aarch64 and arm64 checks, so "armv7l" gives "arm" while "arm64" was already
  // mapped.
  if (machine.starts_with("arm")) return "arm";
  if (machine == "ppc64" || machine == "ppc64le") return "ppc64";
  if (machine == "s390x") return "s390x";
  if (machine == "riscv64") return "riscv64";
  if (machine == "loongarch64") return "loong64";
  return std::string(machine);
}

std::optional<std::string> elfInterpreter(std::string_view bytes) {
  // 52 bytes is the 32-bit ELF header size, and the 64-bit size of 64 bytes is checked once the
  // class is known.
  if (bytes.size() < 52 || bytes.substr(0, 4) != "\x7f" "ELF") return std::nullopt;
  bool wide = bytes[4] == 2;    // ELFCLASS64
  bool little = bytes[5] == 1;  // ELFDATA2LSB
  // Byte 4 must be class 1 or 2, and byte 5 must be data order 1 or 2.
  if ((bytes[4] != 1 && !wide) || (bytes[5] != 1 && bytes[5] != 2)) return std::nullopt;
  if (wide && bytes.size() < 64) return std::nullopt;
  // In the ELF header, e_phoff is at 32 (64-bit) or 28 (32-bit), and e_phentsize and e_phnum
  // follow at the offsets read next.
  uint64_t phoff = wide ? readInt<uint64_t>(bytes, 32, little) : readInt<uint32_t>(bytes, 28, little);
  uint16_t phentsize = readInt<uint16_t>(bytes, wide ? 54 : 42, little);
  uint16_t phnum = readInt<uint16_t>(bytes, wide ? 56 : 44, little);
  // These are the entry sizes that cover every field read below.
  size_t minimum = wide ? 56 : 32;
  if (phentsize < minimum) return std::nullopt;
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t at = phoff + uint64_t{i} * phentsize;
    // Compares at with the size before subtracting, so the subtraction cannot wrap.
    if (at > bytes.size() || bytes.size() - at < minimum) return std::nullopt;
    if (readInt<uint32_t>(bytes, at, little) != 3) continue;  // PT_INTERP
    uint64_t offset = wide ? readInt<uint64_t>(bytes, at + 8, little) : readInt<uint32_t>(bytes, at + 4, little);
    uint64_t size = wide ? readInt<uint64_t>(bytes, at + 32, little) : readInt<uint32_t>(bytes, at + 16, little);
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    std::string_view text = bytes.substr(offset, size);
    // The interpreter path stops at its first zero byte, and an empty path counts as none.
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::string detectLibcAt(const std::string& root) {
  // An alpine-release file settles it as musl, without reading /bin/sh.
  if (platform::Stat(root + "/etc/alpine-release").ok()) return "musl";
  // What /bin/sh runs on decides: a musl loader that merely sits in /lib
  // (a musl package installed on a glibc system) runs nothing.
  if (auto sh = platform::ReadFile(root + "/bin/sh"); sh.ok()) {
    if (auto interp = elfInterpreter(*sh)) {
      std::string_view base = *interp;
      // When there is no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
      // name.
      base = base.substr(base.rfind('/') + 1);
      return base.starts_with("ld-musl-") ? "musl" : "glibc";
    }
  }
  // This fallback is reached only when /bin/sh cannot be read or names no interpreter, as with a
  // script.
  if (globMatches(root + "/lib/ld-musl-*.so.1") || globMatches(root + "/usr/lib/ld-musl-*.so.1")) return "musl";
  return "glibc";
}

}  // namespace detail

}  // namespace zelk::resolve
