#pragma once

// What an install tells about its way through its stages, for a display of
// its progress. The installer calls it from its own thread only.

#include <cstddef>
#include <cstdint>

namespace zelk::install {

enum class Stage : uint8_t { Resolving, Fetching, Linking, Scripts };

class Progress {
 public:
  virtual ~Progress() = default;
  // A new stage of steps steps; 0 when the stage counts its work as it
  // comes (the registry requests of resolving).
  virtual void Begin(Stage stage, size_t steps) = 0;
  // One step of the stage done.
  virtual void Step() = 0;
};

// The same on an installer that may have no display.
inline void beginStage(Progress* progress, Stage stage, size_t steps) {
  if (progress != nullptr) progress->Begin(stage, steps);
}
inline void stepDone(Progress* progress) {
  if (progress != nullptr) progress->Step();
}

}  // namespace zelk::install
