#pragma once

// The target platform: which published versions may be installed, the
// defaults for an unspecified target, and the C library of this machine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/metadata.h"
#include "resolve/types.h"

namespace zelk::resolve {

struct platformVerdict {
  bool Compatible = true;
  std::string Reason;  // "os=linux is excluded by [darwin]"; empty when compatible
};

platformVerdict platformCompatible(const versionMetadata& meta, const Options& target);
bool matchesPlatformList(const std::vector<std::string>& list, std::string_view value);

// Whether some platform can run the version: a resolution holds the
// packages of every platform, and leaves out only those that none runs
// ("os [!any] matches no platform").
platformVerdict platformPossible(const versionMetadata& meta);

// Whether a locked package runs on the target, which must be whole (see
// normalizePlatform): what an install places there.
platformVerdict PlatformSupports(const lockfile::Package& pkg, const Options& target);

// Fills in an unspecified OS (linux), CPU (this machine's) and, on linux,
// C library (detected); clears the C library for any other OS.
void normalizePlatform(Options& options);

// "glibc" or "musl".
std::string detectLibc();
// This machine's processor in Node.js's names: x64, arm64, ia32, arm,
// ppc64, s390x, riscv64, loong64; another machine name as the kernel gives it.
std::string detectCPU();

namespace detail {

// Node.js's name for a kernel machine name.
std::string cpuName(std::string_view machine);
// detectLibc with every path taken below root ("" is the real root).
std::string detectLibcAt(const std::string& root);
// The program interpreter of an ELF executable; nothing when bytes are no
// ELF file or name none.
std::optional<std::string> elfInterpreter(std::string_view bytes);

}  // namespace detail

}  // namespace zelk::resolve
