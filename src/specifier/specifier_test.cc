#include "specifier/specifier.h"

#include <gtest/gtest.h>
