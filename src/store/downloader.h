#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelk::store {

// What the artifact cache needs of the registry: the archive bytes of a
// tarball URL. Called from several threads at once unless the install runs
// one thing at a time.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Result<std::string> Download(const Context& ctx, std::string_view url, std::string_view integrity) = 0;
  // The same, telling sized the archive's length as soon as the transfer
  // knows it; a downloader that cannot tell never calls it.
  virtual Result<std::string> DownloadSized(const Context& ctx, std::string_view url, std::string_view integrity,
                                            const std::function<void(size_t)>& sized) {
    (void)sized;
    return Download(ctx, url, integrity);
  }
  // Whether the bytes it returns were checked against the integrity as
  // they arrived; the cache checks those of a downloader that does not.
  virtual bool VerifiesIntegrity() const { return false; }
};

}  // namespace zelk::store
