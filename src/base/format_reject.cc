// Formats that must not compile. The build never compiles this file; one
// test per case compiles it with -DREJECT=<case> and expects the compiler
// to name the fault. Case 0 is well formed and must compile, so that a
// broken file cannot pass for a rejected format.
#include <string>

#include "base/format.h"

namespace zelk {

void rejected(const std::string& path, const Error& err, int count, bool flag) {
#if REJECT == 0
  (void)Errorf("read %s: %w (%d, %t)", path, err, count, flag);
  (void)Sprintf(RuntimeFormat("%d"));
#elif REJECT == 1
  (void)Errorf("read %s: %w", path);
#elif REJECT == 2
  (void)Sprintf("read %s", path, count);
#elif REJECT == 3
  (void)Sprintf("%d packages", path);
#elif REJECT == 4
  (void)Errorf("read %s: %w", path, path);
#elif REJECT == 5
  (void)Sprintf("read %s: %w", path, err);
#elif REJECT == 6
  (void)Sprintf("%y", count);
#elif REJECT == 7
  (void)Sprintf("100%", count);
#elif REJECT == 8
  (void)Sprintf("%s", flag);
#endif
  (void)path, (void)err, (void)count, (void)flag;
}

}  // namespace zelk
