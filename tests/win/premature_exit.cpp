// A test program that ends in the middle of its tests with status 0, as a
// program under Wine does when its Wine server goes away: whole_run.sh must
// report the run as failed.
#include <gtest/gtest.h>

#include <cstdlib>

TEST(PrematureExit, EndsWithStatusZero) { std::_Exit(0); }
