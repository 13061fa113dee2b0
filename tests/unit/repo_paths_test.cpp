// Repository-relative path checks, the libgit2 path form and the display form of non-UTF-8 names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/repo_paths.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

namespace fs = std::filesystem;

// Drives four path functions from tables of inputs and expected answers. Validation and the
// symlink check return results whose error text is compared word for word with these sentences, so
// a changed wording must be changed here too. The conversion to git's form and the display form
// return plain strings and refuse nothing. Only the symlink test touches the disk, since its
// answer depends on what the folders on the way really are.
constexpr const char* kOutside = "Path must stay inside the repository worktree";
constexpr const char* kMetadata = "Git metadata paths cannot be changed through file operations";
constexpr const char* kNoName = "Repository path must name a file or directory";
constexpr const char* kEmpty = "Repository path must not be empty";
constexpr const char* kSymlink = "File operations cannot traverse a symlinked directory";

struct PathCase {
  std::string input;
  std::string expected;  // the validated path, or the refusal sentence
  bool ok;
};

TEST(ValidateRepoRelativePath, NormalisesOrRefuses) {
  // Empty and "." components are dropped, then the first bad component from the left picks the
  // sentence: "../.git" is refused as outside, ".git/../x" as metadata. The metadata rule compares
  // whole components without regard to case, so ".gitignore" passes and "a/.GIT/b" does not. An
  // empty input and one that shrinks to nothing, such as ".//./", get different sentences.
  const PathCase cases[] = {
      {"a/./b/", "a/b", true},
      {"./a", "a", true},
      {"a//b", "a/b", true},
      {"a/b/.", "a/b", true},
      {"file.txt", "file.txt", true},
      {".gitignore", ".gitignore", true},
      {"sub/.gitmodules", "sub/.gitmodules", true},
      {".github/workflows/ci.yml", ".github/workflows/ci.yml", true},
      {"", kEmpty, false},
      {".", kNoName, false},
      {"./", kNoName, false},
      {".//./", kNoName, false},
      {"/etc/passwd", kOutside, false},
      {"../x", kOutside, false},
      {"a/../b", kOutside, false},
      {"a/..", kOutside, false},
      {".git", kMetadata, false},
      {".git/config", kMetadata, false},
      {"a/.GIT/b", kMetadata, false},
      {"a/.Git", kMetadata, false},
      {"../.git", kOutside, false},   // the first offending component decides
      {".git/../x", kMetadata, false},
      {std::string(".git\0x", 6), "data contained a nul byte that could not be represented as a string", false},
  };
  for (const auto& c : cases) {
    auto result = validate_repo_relative_path(c.input);
    if (c.ok) {
      // The assertion ends the test before a failed result is dereferenced below, and its message,
      // which reads error(), is built only on failure.
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().display();
      EXPECT_EQ(*result, c.expected) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error().display(), c.expected) << c.input;
      EXPECT_EQ(result.error().code, -1);
      EXPECT_EQ(result.error().klass, 0);
    }
  }
}

TEST(EnsureNoSymlinkTraversal, RefusesOnlyLinkedDirectoriesOnTheWay) {
  testing::TempDir work;
  testing::TempDir elsewhere;
  testing::write_file(work / "real/inner/file.txt", "x");
  testing::write_file(elsewhere / "target/file.txt", "x");
  testing::write_file(work / "plain.txt", "x");
  fs::create_directory_symlink(elsewhere / "target", work / "linked");
  // This link stays inside the worktree and points back at its own ancestor; passing through it is
  // refused all the same, so the target does not matter.
  fs::create_directory_symlink(work / "real", work / "real/inner/back");
  const std::string root = work.path().string() + "/";

  struct Case {
    const char* path;
    const char* error;  // nullptr: passes
  };
  // Every component but the last is examined. For "plain.txt/below" that is only plain.txt, a
  // regular file, so it passes; for "plain.txt/below/x" the lookup of plain.txt/below itself
  // fails, and that system error is returned. A missing component, in contrast, is no error.
  const Case cases[] = {
      {"linked/file.txt", kSymlink},
      {"linked/new/deeper.txt", kSymlink},
      {"real/inner/back/inner/file.txt", kSymlink},
      {"linked", nullptr},                 // the named item itself may be a link
      {"real/inner/back", nullptr},
      {"real/inner/file.txt", nullptr},
      {"missing/dirs/new.txt", nullptr},   // nothing exists yet, so nothing is traversed
      {"real/missing/linked/x", nullptr},
      {"plain.txt", nullptr},
      {"./linked", nullptr},
      {"plain.txt/below", nullptr},      // a file on the way is no link
      {"plain.txt/below/x", "Not a directory (os error 20)"},
      {"../escape/x", kOutside},
      {"/abs/x", kOutside},
  };
  for (const auto& c : cases) {
    for (const auto& base : {root, work.path().string()}) {  // with and without the trailing "/"
      auto result = ensure_no_symlink_traversal(base, c.path);
      if (c.error == nullptr) {
        EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error().display();
      } else {
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().display(), c.error) << c.path;
      }
    }
  }
}

// Unlike validation, this drops a leading "/" and ".." without complaint: "../a/b" becomes "a/b".
// The byte 0xFF can't occur in UTF-8 and becomes the three bytes of U+FFFD, while a valid two-byte
// character stays.
TEST(ToGitPath, JoinsNormalComponentsWithReplacementForBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b/", "a/b"},
      {"/a//b", "a/b"},
      {"../a/b", "a/b"},
      {".", ""},
      {"", ""},
      {"dir/na\xffme", "dir/na\xEF\xBF\xBDme"},
      {"caf\xC3\xA9/x", "caf\xC3\xA9/x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(to_git_path(input), expected) << input;
}

// One invalid byte switches the whole name to the escaped form, so even the valid pair C3 A9 is
// then written as \xc3\xa9; in a fully valid name it stays as it is.
TEST(PathDisplay, EscapesNonUtf8Names) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/caf\xC3\xA9.txt", "plain/caf\xC3\xA9.txt"},
      {"\xff", "<non-UTF-8 path: \\xff>"},
      {"a\xff", "<non-UTF-8 path: a\\xff>"},
      {"q\"'\\\t\r\n\x01\x7f \xC3\xA9\xfe",
       "<non-UTF-8 path: q\\\"\\'\\\\\\t\\r\\n\\x01\\x7f \\xc3\\xa9\\xfe>"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(path_display(input), expected);
}

}  // namespace
}  // namespace ruvo::git
