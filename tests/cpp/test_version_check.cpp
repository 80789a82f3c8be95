/*
 * python_version_matches compares a compiled "major.minor" with a running version string. A patch
 * number or trailing text after the minor is accepted. A longer, shorter or different minor, a
 * different major, or an empty string is rejected.
 */
#include <gtest/gtest.h>

#include "bindings/version_check.h"

TEST(VersionCheck, AcceptsOnlyTheCompiledMinorVersion) {
  struct Case { const char* running; bool ok; };
  for (const Case& c : {Case{"3.12.4 (main)", true}, Case{"3.12", true}, Case{"3.12.1+", true},
                        Case{"3.13.0", false}, Case{"3.120.0", false}, Case{"3.1", false},
                        Case{"2.12.0", false}, Case{"", false}}) {
    EXPECT_EQ(bindings::python_version_matches("3.12", c.running), c.ok) << c.running;
  }
}
