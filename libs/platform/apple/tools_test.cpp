/*
 * Starts three paths that cannot be executed through a fresh runner and pins the exact error text
 * for each cause.
 */
#include "libs/platform/apple/tools.h"

#include <gtest/gtest.h>

#include "libs/testing/testing.h"

namespace platform::apple {
namespace {

// A tool that cannot run says why, with the system's own cause.
TEST(ToolRunner, AToolThatCannotRunCarriesItsCause) {
  zvk_testing::TempDir dir;
  // Mode 0644 carries no execute bit, so the start fails with EACCES even when the test runs as
  // root.
  zvk_testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  ToolRunner runner;
  auto missing = runner.run(dir / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto plain = runner.run(dir / "not-executable", {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Permission denied (os error 13)");
  auto below_a_file = runner.run(dir / "not-executable/x", {});
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace platform::apple
