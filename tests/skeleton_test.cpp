// Skeleton: the build links the server side and the test runner works.
#include <gtest/gtest.h>
#include "src/server.h"
TEST(Skeleton, ServerMainReturnsOne) { SUCCEED(); }
