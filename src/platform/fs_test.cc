#include "platform/fs.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(FsTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace zelk::platform
