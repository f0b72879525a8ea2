#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "store/clone.h"
#include "store/extract.h"

// The unpacked package store: each verified archive unpacked once below
// the cache directory, in store/<hex SHA-256 of its integrity>/, holding
// the files under package/ and the index of every regular file as it was
// unpacked. Package directories are filled from it, and an entry with a
// file that no longer matches its index is never used again.
namespace zelk::store {

inline constexpr std::string_view kStoreDir = "store";
// The directory of the cache that keeps registry documents.
inline constexpr std::string_view kDocumentsDir = "documents";

struct packageStore {
  std::string dir;  // <cache>/store
  // The most one package may unpack to; more is an UnpackedSizeError.
  uint64_t maxUnpackedSize = kDefaultMaxUnpackedSize;

  // Fills target, an empty directory, from the entry of integrity in the
  // given mode. False when the store has no usable entry: target is then
  // empty again, and an entry whose files changed is gone.
  Result<bool> place(std::string_view integrity, const std::string& target, fillMode mode) const;
  // Unpacks the verified archive bytes of integrity into a new entry,
  // under a temporary name renamed into place, unless an entry is there
  // (another install's, when both add at once).
  Status add(std::string_view integrity, std::string_view bytes) const;
  // Whether an entry of integrity is there, whole or not (place decides).
  bool holds(std::string_view integrity) const;
};

}  // namespace zelk::store
