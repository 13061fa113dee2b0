// Signature verification with the real git and SSH signing keys, a recording fake git, and no git at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "git/history/signature_verification.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/helper_process.hpp"
#include "base/text.hpp"

namespace ruvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives each test a repository with an SSH-signed commit and, on top of it, an unsigned one. The
// command under test is reached through the opened project, as JSON in and JSON or an error text
// out.
class SignedCommits : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = keys_ / "signing";
    auto made = run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test@example.com", "-f", key.string()});
    // Skipping in SetUp also keeps the test body from running, so the ids below are never used
    // while empty.
    if (made.status != 0) GTEST_SKIP() << "ssh-keygen is not available: " << made.err;
    // Each line of this file is an identity followed by a public key. Git names that identity in
    // its verdict, which is where the address in the expected "Good" line comes from.
    write_file(keys_ / "allowed_signers", "test@example.com " + read_file(key.string() + ".pub"));
    repo_.git({"config", "gpg.format", "ssh"});
    repo_.git({"config", "user.signingkey", key.string() + ".pub"});
    repo_.git({"config", "gpg.ssh.allowedSignersFile", (keys_ / "allowed_signers").string()});
    repo_.write("a.txt", "a\n");
    repo_.git({"add", "-A"});
    repo_.git({"commit", "-q", "-S", "-m", "signed"});
    signed_ = trimmed(repo_.git({"rev-parse", "HEAD"}));
    // Nothing changed since the last commit, hence --allow-empty; --no-gpg-sign keeps it unsigned
    // whatever the git configuration asks for.
    repo_.git({"commit", "-q", "--allow-empty", "--no-gpg-sign", "-m", "unsigned"});
    unsigned_ = trimmed(repo_.git({"rev-parse", "HEAD"}));
  }
  commands::JsonResult verify(const std::string& hash) const {
    return project_.call("verify_commit_signature", Json{{"commitHash", hash}});
  }

  // Kept apart from the repository, so that "add -A" cannot commit the key.
  TempDir keys_;
  TestRepo repo_;
  // Built from repo_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  OpenProject project_{repo_};
  std::string signed_;
  std::string unsigned_;
};

TEST_F(SignedCommits, GitsVerdictAndWords) {
  auto good = verify(signed_);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)["valid"], true);
  // Standard output (the signed payload) first, then exactly one line feed and the verdict from standard error.
  const auto direct = repo_.try_git({"verify-commit", "--verbose", signed_});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_THAT(direct.err, StartsWith("Good \"git\" signature for test@example.com"));
  EXPECT_EQ((*good)["output"], text::trim(direct.out) + "\n" + text::trim(direct.err));
  EXPECT_THAT((*good)["output"].get<std::string>(), StartsWith("tree "));
  EXPECT_EQ(good->dump().find("\n\n\"Good"), std::string::npos);

  // A commit without a signature is an answer with valid set to false, not a failed command.
  auto none = verify(unsigned_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"({"valid":false,"output":"Git could not verify a signature for this commit."})");
}

TEST_F(SignedCommits, IdsAreCheckedBeforeGitStarts) {
  // An existing object of the wrong type, looked up while the real git still answers.
  const std::string tree = trimmed(repo_.git({"rev-parse", signed_ + "^{tree}"}));
  FakeGitOnPath fake;  // prints nothing and exits 0
  std::string upper = signed_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An upper-case id is accepted, and the recorded call below shows it reaching git in lower case.
  auto silent = verify(upper);
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_EQ(silent->dump(), R"({"valid":true,"output":"Git verified the commit signature."})");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_THAT(fake.calls()[0], ElementsAre("-C", project_.path(), "verify-commit", "--verbose", signed_));

  struct Case {
    std::string hash;
    std::string error;
  };
  // An id has 40 hex digits, and length is judged before content: a space plus all 40 is "too
  // long", while a space plus 39 has the right length and fails on its characters. Seven digits
  // are not expanded as an abbreviation but filled up with 33 zeros, giving an id that matches
  // nothing.
  const std::vector<Case> cases = {
      {" " + signed_, "unable to parse OID - too long; class=Invalid (3)"},
      {" " + signed_.substr(1), "unable to parse OID - contains invalid characters; class=Invalid (3)"},
      {signed_ + " ", "unable to parse OID - too long; class=Invalid (3)"},
      {"", "unable to parse OID - too short; class=Invalid (3)"},
      {signed_ + "0", "unable to parse OID - too long; class=Invalid (3)"},
      {signed_.substr(0, 7), fmt::format("object not found - no match for id ({}{}); class=Odb (9); code=NotFound (-3)",
                                          signed_.substr(0, 7), std::string(33, '0'))},
      {tree, "the requested type does not match the type in the ODB; class=Invalid (3); code=NotFound (-3)"},
  };
  for (const auto& c : cases) {
    auto answer = verify(c.hash);
    // Shows the JSON if a bad id is accepted, so the failure message tells what came back.
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << "'" << c.hash << "'";
  }
  EXPECT_EQ(fake.calls().size(), 1u) << "git was started for an id that names no commit";
}

TEST(SignatureOutput, TextFromBothStreams) {
  struct Case {
    bool valid;
    std::string out;
    std::string err;
    std::string output;
  };
  // Only the ends are trimmed, so the blank line inside "a\n\nb" stays. The trim knows Unicode
  // spaces: U+3000 goes, and U+00A0 alone counts as empty. With both streams empty the flag picks
  // the fixed sentence. The lone byte E9 is not valid UTF-8 and becomes U+FFFD.
  const std::vector<Case> cases = {
      {true, " \n out\n\n", "\u3000err text \n", "out\nerr text"},
      {false, "a\n\nb\n", "", "a\n\nb"},
      {false, "", "\tbad signature\n", "bad signature"},
      {true, " \n", "\u00a0", "Git verified the commit signature."},
      {false, "", "", "Git could not verify a signature for this commit."},
      {false, "caf\xe9\n", "", "caf\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::compose_verification_output(c.valid, c.out, c.err), c.output) << c.out << "|" << c.err;
  }
}

// Run in a helper process whose PATH leads nowhere, so the test program itself keeps finding git.
RUVO_TEST_HELPER(verify_without_git_on_path) {
  // Both variables come from the test below through the helper's environment.
  auto result = git::verify_commit_signature(std::getenv("VERIFY_REPO"), std::getenv("VERIFY_ID"));
  std::fputs((result ? fmt::format("valid={}", result->valid) : result.error().display()).c_str(), stdout);
  return 0;
}

TEST(SignatureVerification, WithoutGitOnThePath) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  const std::string head = repo.commit_all("first");
  TempDir empty;
  platform::ProcessOptions options;
  // The folder holds no programs, so the search for git fails. The repository and its commit were
  // made before, under the normal PATH.
  options.env_set = {{"PATH", empty.path().string()}, {"VERIFY_REPO", repo.workdir()}, {"VERIFY_ID", head}};
  const auto helper = run_helper("verify_without_git_on_path", options);
  // The helper exits with 0 whether or not verification worked; the outcome is in its output.
  EXPECT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, "Could not start Git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ruvo::testing
