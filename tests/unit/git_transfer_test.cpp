// The pieces of the transfers handed to the git program that read text: which addresses take git's local transport,
// git's porcelain verdicts, and the one-line diagnosis of a failed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/transfer/git_transfer.hpp"

namespace ruvo::testing {
namespace {

// Feeds literal addresses and captured git output to functions that decide from text alone, so no
// repository or process is needed. Each test compares the answers with a table. The failure test
// gives one input to two functions, which shows where they differ: one looks for git's own fatal
// or error line, the other prefers what a hook printed.
TEST(GitTransfer, LocalTransportAddresses) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"/srv/project.git", true},
      {"../project.git", true},
      {"project", true},
      {"file:///srv/project.git", true},
      {"/srv/a:b/project.git", true},  // a colon after the first slash belongs to the path
      {"./host:path", true},
      {"host:project.git", false},  // scp form: ssh
      {"git@host:team/project.git", false},
      {"git://127.0.0.1/project.git", false},
      {"ssh://host/project.git", false},
      {"https://host/project.git", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::is_local_transport_url(c.url), c.local) << c.url;
}

TEST(GitTransfer, PorcelainVerdicts) {
  // A verdict line is a flag, a tab, source:destination, a tab and a summary. Four of the ten
  // lines lack that shape and must be passed over, including one that starts with a valid "!"
  // flag, which leaves six.
  const std::string out =
      "hook output on stdout\n"
      "To /srv/project.git\n"
      "*\trefs/heads/new:refs/heads/new\t[new branch]\n"
      "!\trefs/heads/main:refs/heads/main\t[rejected] (non-fast-forward)\n"
      "!\trefs/heads/x:refs/heads/x\t[remote rejected] (hook declined)\n"
      "-\t:refs/heads/gone\t[deleted]\n"
      "+\trefs/heads/f:refs/heads/f\t1234567...89abcde (forced update)\n"
      "=\trefs/heads/same:refs/heads/same\t[up to date]\n"
      "!\tmalformed line without tabs\n"
      "Done\n";
  struct Expected {
    char flag;
    const char* destination;
    const char* reason;
  };
  // The reason is the text in parentheses, so "[rejected] (non-fast-forward)" gives
  // "non-fast-forward" and "[new branch]" gives nothing. A deletion has an empty source but still
  // a destination.
  const Expected expected[] = {
      {'*', "refs/heads/new", ""},
      {'!', "refs/heads/main", "non-fast-forward"},
      {'!', "refs/heads/x", "hook declined"},
      {'-', "refs/heads/gone", ""},
      {'+', "refs/heads/f", "forced update"},
      {'=', "refs/heads/same", ""},
  };
  const auto refs = git::parse_push_porcelain(out);
  // Asserted before the loop, which uses the same index for both lists.
  ASSERT_EQ(refs.size(), std::size(expected));
  for (size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].flag, expected[i].flag) << i;
    EXPECT_EQ(refs[i].destination, expected[i].destination) << i;
    EXPECT_EQ(refs[i].reason, expected[i].reason) << i;
    EXPECT_EQ(refs[i].refused(), expected[i].flag == '!') << i;
  }
}

TEST(GitTransfer, FailureTexts) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string transfer;      // git_transfer_failure
    std::string without_refs;  // push_failure_without_refs
  };
  // In the hook rows the transfer text is git's error line without its prefix, while the other
  // function drops that line and keeps the hook's words, trimmed only at the outer ends.
  const Case cases[] = {
      {"fatal lines", "",
       "fatal: '/x' does not appear to be a git repository\nfatal: Could not read from remote repository.\n",
       "'/x' does not appear to be a git repository", "'/x' does not appear to be a git repository"},
      {"a hook's refusal", "",
       "  keep it  \nsecond line\nerror: failed to push some refs to '/x'\n", "failed to push some refs to '/x'",
       "keep it  \nsecond line"},
      {"a hook that speaks on stdout", "  from stdout \n", "error: failed to push some refs to '/x'\n",
       "failed to push some refs to '/x'", "from stdout"},
      {"silence", "", "", "Git command failed", "refused"},
      {"stdout alone", "\n  only here \n", "", "only here", "only here"},
  };
  for (const auto& c : cases) {
    git::GitOutput output{1, c.out, c.err};
    EXPECT_EQ(git::git_transfer_failure(output), c.transfer) << c.name;
    // The fallback "refused" comes back only for the row where both streams are empty.
    EXPECT_EQ(git::push_failure_without_refs(output, "refused"), c.without_refs) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::testing
