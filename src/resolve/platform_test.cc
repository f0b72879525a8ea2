/*
 * Tests the platform checks. Lists are matched against targets, defaults are filled in, kernel
 * machine names are mapped, and ELF interpreters are read from images built in memory by elf. libc
 * is detected under temporary directories that act as the root. Some expectations depend on the
 * host: detectCPU, detectLibc and an ELF /bin/sh.
 */
#include "resolve/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "platform/temp.h"

namespace zelk::resolve {
namespace {

// This is the baseline target. Cases change only its OS, so cpu is always checked against x64 and
// libc against glibc.
Options linuxTarget() {
  Options o;
  o.OS = "linux";
  o.CPU = "x64";
  o.Libc = "glibc";
  return o;
}

TEST(Platform, ListsAgainstTheTarget) {
  struct Case {
    std::vector<std::string> os, cpu, libc;
    std::string targetOS;
    std::string reason;  // empty: compatible
  } cases[] = {
      {{}, {}, {}, "linux", ""},
      {{"!win32"}, {}, {}, "linux", ""},
      {{"darwin"}, {}, {}, "linux", "os=linux is excluded by [darwin]"},
      {{"darwin", "win32"}, {}, {}, "linux", "os=linux is excluded by [darwin win32]"},
      {{"any"}, {}, {}, "linux", ""},
      {{"!any"}, {}, {}, "linux", "os=linux is excluded by [!any]"},
      {{"!linux", "linux"}, {}, {}, "linux", "os=linux is excluded by [!linux linux]"},
      {{"!win32", "darwin"}, {}, {}, "linux", "os=linux is excluded by [!win32 darwin]"},
      {{"Linux"}, {}, {}, "linux", "os=linux is excluded by [Linux]"},
      {{}, {"arm64"}, {}, "linux", "cpu=x64 is excluded by [arm64]"},
      {{"darwin"}, {"arm64"}, {}, "linux", "os=linux is excluded by [darwin]"},
      {{}, {}, {"musl"}, "linux", "libc=glibc is excluded by [musl]"},
      {{}, {}, {"musl"}, "darwin", ""},  // libc is a linux matter only
  };
  // Each reason is the exact text of platformVerdict.Reason, and an empty reason means compatible.
  for (const Case& c : cases) {
    versionMetadata meta;
    meta.OS = c.os;
    meta.CPU = c.cpu;
    meta.Libc = c.libc;
    Options target = linuxTarget();
    target.OS = c.targetOS;
    platformVerdict got = platformCompatible(meta, target);
    EXPECT_EQ(got.Compatible, c.reason.empty()) << c.reason;
    EXPECT_EQ(got.Reason, c.reason);
  }
  // With no C library on the target, the libc list is skipped even on linux.
  Options noLibc = linuxTarget();
  noLibc.Libc.clear();
  versionMetadata musl;
  musl.Libc = {"musl"};
  EXPECT_TRUE(platformCompatible(musl, noLibc).Compatible);
}

TEST(Platform, NormalizeFillsDefaults) {
  Options empty;
  // The expected values come from the machine running the test.
  normalizePlatform(empty);
  EXPECT_EQ(empty.OS, "linux");
  EXPECT_EQ(empty.CPU, detectCPU());
  EXPECT_EQ(empty.Libc, detectLibc());

  Options darwin;
  darwin.OS = "darwin";
  // The C library is cleared for darwin even when one was given.
  darwin.Libc = "musl";
  normalizePlatform(darwin);
  EXPECT_EQ(darwin.CPU, detectCPU());
  EXPECT_EQ(darwin.Libc, "");

  Options given = linuxTarget();
  given.CPU = "arm64";
  given.Libc = "musl";
  // Values that are already set are kept as they are.
  normalizePlatform(given);
  EXPECT_EQ(given.CPU, "arm64");
  EXPECT_EQ(given.Libc, "musl");
}

TEST(Platform, CPUNames) {
  struct Case {
    std::string machine, want;
  } cases[] = {{"x86_64", "x64"},   {"aarch64", "arm64"},  {"i686", "ia32"},       {"i386", "ia32"},
               {"armv7l", "arm"},   {"ppc64le", "ppc64"},  {"s390x", "s390x"},     {"riscv64", "riscv64"},
               {"loongarch64", "loong64"}, {"mips64", "mips64"}};
  // An unknown machine name, such as mips64, passes through unchanged.
  for (const Case& c : cases) EXPECT_EQ(detail::cpuName(c.machine), c.want) << c.machine;
}

// A minimal ELF image whose only program header is PT_INTERP naming interp.
std::string elf(std::string_view interp, bool wide, bool little) {
  // The header and entry sizes equal the minimums that elfInterpreter checks.
  size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
  std::string out(header + entry, '\0');
  auto put = [&](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      out[at + (little ? i : size - 1 - i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  out.replace(0, 4, "\x7f" "ELF");
  out[4] = wide ? 2 : 1;
  out[5] = little ? 1 : 2;
  // Where the two classes keep the fields involved, and how wide they are.
  struct {
    size_t phoff, phentsize, phnum, word, interpOffset, interpSize;
  } at = wide ? decltype(at){32, 54, 56, 8, 8, 32} : decltype(at){28, 42, 44, 4, 4, 16};
  // The single program header sits right after the ELF header.
  put(at.phoff, header, at.word);
  put(at.phentsize, entry, 2);
  put(at.phnum, 1, 2);
  put(header, 3, 4);  // PT_INTERP
  // The interpreter text is appended at the end of the image, and its size includes the trailing
  // zero byte that elfInterpreter strips.
  put(header + at.interpOffset, out.size(), at.word);
  put(header + at.interpSize, interp.size() + 1, at.word);
  out.append(interp).push_back('\0');
  return out;
}

TEST(Platform, ElfInterpreter) {
  EXPECT_EQ(detail::elfInterpreter(elf("/lib/ld-musl-x86_64.so.1", true, true)), "/lib/ld-musl-x86_64.so.1");
  EXPECT_EQ(detail::elfInterpreter(elf("/lib/ld-linux.so.3", false, false)), "/lib/ld-linux.so.3");
  // A script shorter than an ELF header gives nothing.
  EXPECT_EQ(detail::elfInterpreter("#!/bin/busybox\n"), std::nullopt);
  std::string cut = elf("/lib/ld-musl-x86_64.so.1", true, true);
  // Cutting 10 bytes leaves the segment running past the end of the data.
  EXPECT_EQ(detail::elfInterpreter(cut.substr(0, cut.size() - 10)), std::nullopt);
  // 70 bytes holds the 64-byte header, but not the 56-byte program header that starts at 64.
  EXPECT_EQ(detail::elfInterpreter(cut.substr(0, 70)), std::nullopt);
  // This relies on the host's /bin/sh being an ELF executable.
  auto real = platform::ReadFile("/bin/sh");
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(detail::elfInterpreter(*real).has_value());
}

TEST(Platform, DetectLibcByWhatTheSystemRuns) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  } cases[] = {
      {{}, "glibc"},
      {{{"etc/alpine-release", "3.19\n"}}, "musl"},
      {{{"bin/sh", elf("/lib/ld-musl-x86_64.so.1", true, true)}}, "musl"},
      // A musl loader installed beside a glibc system changes nothing.
      {{{"bin/sh", elf("/lib64/ld-linux-x86-64.so.2", true, true)}, {"lib/ld-musl-x86_64.so.1", ""}}, "glibc"},
      {{{"bin/sh", "#!/bin/busybox\n"}, {"lib/ld-musl-x86_64.so.1", ""}}, "musl"},
      {{{"usr/lib/ld-musl-aarch64.so.1", ""}}, "musl"},
      {{{"lib/ld-musl-x86_64.so.2", ""}}, "glibc"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory that acts as the root, so files from one case never reach
    // the next.
    auto dir = platform::MkdirTemp("", "libc-*");
    ASSERT_TRUE(dir.ok());
    for (const auto& [path, bytes] : c.files) {
      std::string full = *dir + "/" + path;
      // Parent directories are created first, since paths like "usr/lib/..." are nested.
      ASSERT_TRUE(platform::MkdirAll(full.substr(0, full.rfind('/')), 0755).ok());
      ASSERT_TRUE(platform::WriteFile(full, bytes, 0644).ok());
    }
    // The message names the first file of the case, to tell failing cases apart.
    EXPECT_EQ(detail::detectLibcAt(*dir), c.want) << (c.files.empty() ? "" : c.files[0].first);
    ASSERT_TRUE(platform::RemoveAll(*dir).ok());
  }
}

}  // namespace
}  // namespace zelk::resolve
