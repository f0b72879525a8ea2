#pragma once

// The packages from sources of one resolution: one resolution per value
// and directory, so that an archive URL named twice is fetched once.

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "resolve/types.h"

namespace zelk::resolve {

class sourceCache {
 public:
  // Without sources, a source value is refused.
  void use(Sources* sources) { sources_ = sources; }
  Result<std::shared_ptr<const SourcePackage>> resolve(const Context& ctx, const SourceRequest& request);

 private:
  Sources* sources_ = nullptr;
  std::map<std::string, std::shared_ptr<const SourcePackage>, std::less<>> cache_;
};

}  // namespace zelk::resolve
