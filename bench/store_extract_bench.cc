// Cost of unpacking package archives safely. Every archive of the offline
// registry snapshot (102 packages, 2,142 files) is unpacked into a fresh
// directory by extractPackage, and, on the same bytes, by libarchive's own
// disk writer with its secure flags, the usual way to unpack with the same
// library; the difference is the price of creating every entry ourselves
// below an open directory and checking every link.
//
// Run: cmake --build build --target store_extract_bench && build/src/store/store_extract_bench

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/extract.h"

namespace {

using namespace zelk;

const std::vector<std::string>& archives() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    (void)platform::WalkDir(std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry/tarballs",
                            [&](const std::string& path, const platform::DirEntry*, const Error& err) -> Status {
                              if (!err.ok()) return err;
                              if (path.ends_with(".tgz")) out.push_back(*platform::ReadFile(path));
                              return Ok();
                            });
    return out;
  }();
  return all;
}

int64_t totalBytes() {
  int64_t n = 0;
  for (const std::string& a : archives()) n += static_cast<int64_t>(a.size());
  return n;
}

// Unpacks every archive into its own fresh directory per iteration with
// unpack(archive, destination), which reports success.
template <class F>
void unpackAll(benchmark::State& state, F unpack) {
  platform::TempDir scratch = *platform::TempDir::Make("", "zelk-extract-bench-*");
  int round = 0;
  for (auto _ : state) {
    std::string base = scratch.Path() + "/" + std::to_string(round++);
    (void)platform::Mkdir(base, 0755);
    int i = 0;
    for (const std::string& a : archives()) {
      std::string dest = base + "/" + std::to_string(i++);
      (void)platform::Mkdir(dest, 0755);
      if (!unpack(a, dest)) state.SkipWithError("extraction failed");
    }
    state.PauseTiming();
    (void)platform::RemoveAll(base);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_ExtractPackage(benchmark::State& state) {
  unpackAll(state, [](const std::string& a, const std::string& dest) {
    return store::extractPackage(a, dest).ok();
  });
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond);

void BM_LibarchiveWriteDisk(benchmark::State& state) {
  int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  std::string cwd = *platform::Getwd();
  unpackAll(state, [&](const std::string& a, const std::string& dest) {
    // The writer resolves entry names against the working directory.
    if (::chdir(dest.c_str()) != 0) return false;
    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, flags);
    bool ok = archive_read_open_memory(in, a.data(), a.size()) == ARCHIVE_OK;
    struct archive_entry* entry;
    while (ok && archive_read_next_header(in, &entry) == ARCHIVE_OK) {
      if (archive_write_header(out, entry) == ARCHIVE_OK) {
        const void* buf;
        size_t size;
        la_int64_t offset;
        while (archive_read_data_block(in, &buf, &size, &offset) == ARCHIVE_OK) {
          archive_write_data_block(out, buf, size, offset);
        }
      }
      archive_write_finish_entry(out);
    }
    archive_read_free(in);
    archive_write_free(out);
    return ::chdir(cwd.c_str()) == 0 && ok;
  });
}
BENCHMARK(BM_LibarchiveWriteDisk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
