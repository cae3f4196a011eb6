// Test entry: makes the classes linked into the test known to CreateObject.
#include <gtest/gtest.h>

#include "durev/Object.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Module::RegisterOwnFactories();
  return RUN_ALL_TESTS();
}
