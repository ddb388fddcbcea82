#include <gtest/gtest.h>

// Keeps CTest from reporting an empty run while the suites are being filled in.
TEST(Build, Compiles) { SUCCEED(); }
