#include "semver/version.h"

#include <gtest/gtest.h>
