#pragma once
// Object ids that tests write as git prints them.
#include <git2.h>

#include <gtest/gtest.h>

#include <string>

namespace ruvo::testing {

// The object id that `hex` (40 hexadecimal digits) spells; a text that spells none fails the test.
inline git_oid oid(const std::string& hex) {
  git_oid id;
  EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
  return id;
}

}  // namespace ruvo::testing
