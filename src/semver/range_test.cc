#include "semver/range.h"

#include <gtest/gtest.h>
