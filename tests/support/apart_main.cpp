// The entry of the whole-program tests: apart from the machine first, then GoogleTest.
#include <gtest/gtest.h>

#include "tests/support/apart.hpp"

int main(int argc, char** argv) {
  qarn::testsupport::run_apart_from_machine();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
