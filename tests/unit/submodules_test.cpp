// Submodules through the real dispatcher: listing states, removal through git, adding (refusals and a clone from git
// daemon), updating recursively over git://, http:// with a credential helper and local paths, and the rule that
// keeps local URLs out unless the file protocol is allowed.
#include <git2.h>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "git/linked/submodules.hpp"
#include "open_project_fixture.hpp"
#include "support/git_servers.hpp"

namespace ruvo::testing {
namespace {

constexpr const char* kProtocolSentence =
    "Local submodule URLs are disabled; set protocol.file.allow=always to allow them. Git refuses local submodule "
    "transport by default; to allow it for this repository only, run: git config protocol.file.allow always";

// git with a fixed identity in `work`; the test fails when git does.
std::string git_in(const fs::path& work, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-C", work.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = run_command(argv);
  EXPECT_EQ(out.status, 0) << out.err;
  return trimmed(out.out);
}

// Declares a submodule in the repository at `work` (in .gitmodules, a gitlink to `commit`) and commits it. The
// gitlink's folder is left empty, as a checkout that does not recurse leaves it.
void declare_submodule(const fs::path& work, const std::string& path, const std::string& url, const std::string& commit) {
  git_in(work, {"config", "-f", ".gitmodules", "submodule." + path + ".path", path});
  git_in(work, {"config", "-f", ".gitmodules", "submodule." + path + ".url", url});
  git_in(work, {"update-index", "--add", "--cacheinfo", "160000," + commit + "," + path});
  git_in(work, {"add", ".gitmodules"});
  git_in(work, {"commit", "-q", "-m", "declare " + path});
  fs::create_directories(work / path);
}

std::string head_of(const fs::path& bare) { return trimmed(run_command({"git", "--git-dir=" + bare.string(), "rev-parse", "main"}).out); }

// A served repository (root/srv/<name>.git) whose one commit on top of the first declares a submodule.
fs::path served_with_submodule(const fs::path& root, const std::string& name, const std::string& path,
                               const std::string& url, const std::string& commit) {
  const fs::path bare = make_served_repository(root, name);
  const fs::path work = root / ("work-" + name);
  declare_submodule(work, path, url, commit);
  git_in(work, {"push", "-q", bare.string(), "main"});
  return bare;
}

// protocol.file.allow=always in the global configuration while the object lives (git and libgit2 both read it).
class FileProtocolAllowed {
 public:
  FileProtocolAllowed() { EXPECT_EQ(run_command({"git", "config", "--global", "protocol.file.allow", "always"}).status, 0); }
  ~FileProtocolAllowed() { run_command({"git", "config", "--global", "--unset", "protocol.file.allow"}); }
};

class Submodules : public ::testing::Test {
 protected:
  Submodules() {
    repo_.write("README.md", "project\n");
    repo_.commit_all("init");
    fs::create_directories(servers_ / "srv");  // what git daemon serves
  }

  std::string call(std::string_view name, Json args = Json::object()) const {
    const auto result = project_.call(name, std::move(args));
    if (!result) return result.error();
    if (result->is_string()) return result->get<std::string>();
    return result->is_null() ? "ok" : result->dump();
  }
  Json list() const { return project_.ok("list_submodules"); }
  // The listed record of `path`.
  Json listed(const std::string& path) const {
    for (const auto& item : list()) {
      if (item["path"] == path) return item;
    }
    return Json();
  }
  std::string update(Json args = Json::object()) const { return call("submodule_update", std::move(args)); }
  std::string add(const std::string& url, const std::string& path) const {
    return call("submodule_add", {{"url", url}, {"path", path}});
  }
  // Checks out the declared submodule at `path` with git itself.
  void check_out_with_git(const std::string& path) const {
    repo_.git({"-c", "protocol.file.allow=always", "submodule", "update", "--init", "-q", "--", path});
  }
  static std::string short_id(const std::string& id) { return id.substr(0, 7); }

  TempDir servers_;
  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(Submodules, ListShowsEachState) {
  EXPECT_EQ(list(), Json::array());

  const fs::path lib = make_served_repository(servers_.path(), "lib");
  const std::string first = head_of(lib);
  const fs::path lib_work = servers_ / "work-lib";
  git_in(lib_work, {"commit", "-q", "--allow-empty", "-m", "second"});
  git_in(lib_work, {"push", "-q", lib.string(), "main"});
  const std::string second = head_of(lib);

  declare_submodule(repo_.path(), "sub", lib.string(), first);
  check_out_with_git("sub");
  declare_submodule(repo_.path(), "never", "https://alice:s3cret@host/x.git", first);
  // libgit2 lists a submodule that only .gitmodules declares; its path leads into Git's own metadata.
  git_in(repo_.path(), {"config", "-f", ".gitmodules", "submodule.unsafe.path", ".GIT/x"});
  git_in(repo_.path(), {"config", "-f", ".gitmodules", "submodule.unsafe.url", "https://bob:hunter22@host/y.git"});

  const Json all = list();
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(all.dump().find("s3cret"), std::string::npos) << all.dump();
  EXPECT_EQ(all.dump().find("hunter22"), std::string::npos) << all.dump();

  const Json sub = listed("sub");
  EXPECT_EQ(sub.dump(), Json({{"name", "sub"}, {"path", "sub"}, {"url", lib.string()}, {"head_sha", first},
                              {"state", "clean"}, {"status_error", nullptr}})
                            .dump());
  const Json never = listed("never");
  EXPECT_EQ(never["state"], "not_initialized");
  EXPECT_EQ(never["head_sha"], first) << "the index's gitlink";
  EXPECT_EQ(never["url"], "https://***@host/x.git");
  const Json unsafe = listed(".GIT/x");
  EXPECT_EQ(unsafe.dump(), Json({{"name", "unsafe"}, {"path", ".GIT/x"}, {"url", "https://***@host/y.git"},
                                 {"head_sha", nullptr}, {"state", "unknown"}, {"status_error", git::kUnsafeSubmodulePath}})
                               .dump());

  git_in(repo_.path() / "sub", {"checkout", "-q", second});
  EXPECT_EQ(listed("sub")["state"], "new_commits");
  EXPECT_EQ(listed("sub")["head_sha"], second) << "the work tree's commit comes first";
  write_file(repo_.path() / "sub" / "scratch.txt", "x\n");
  EXPECT_EQ(listed("sub")["state"], "modified") << "untracked content, even with another commit checked out";
  git_in(repo_.path() / "sub", {"checkout", "-q", first});
  EXPECT_EQ(listed("sub")["state"], "modified");
  fs::remove(repo_.path() / "sub" / "scratch.txt");
  write_file(repo_.path() / "sub" / "README", "changed\n");
  EXPECT_EQ(listed("sub")["state"], "modified") << "a changed tracked file";
}

// libgit2 reads a submodule's `.git` file, and the link files of the Git directory it names, whole as it opens the
// submodule's repository. git refuses such a `.git` file at once (`git submodule status` says so); the listing marks
// that submodule "unknown" with git's sentence, lists the other one as before and never reads the file. A 2 GiB
// "commondir" there (git would read it whole) is refused as the superproject's link files are.
TEST_F(Submodules, ASubmoduleWithAnOversizedLinkFileIsListedUnknownUnread) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  const std::string first = head_of(lib);
  declare_submodule(repo_.path(), "sub", lib.string(), first);
  declare_submodule(repo_.path(), "other", lib.string(), first);
  check_out_with_git("sub");
  check_out_with_git("other");
  const Json in_order = list();
  ASSERT_EQ(in_order.size(), 2u);
  for (const auto& item : in_order) EXPECT_EQ(item["state"], "clean") << item.dump();

  const fs::path git_file = repo_.path() / "sub" / ".git";
  const fs::path commondir = repo_.path() / ".git" / "modules" / "sub" / "commondir";
  ASSERT_TRUE(fs::is_regular_file(git_file));
  ASSERT_FALSE(fs::exists(commondir));
  const auto git_file_size = fs::file_size(git_file);
  fs::resize_file(git_file, 2ull << 30);  // sparse: no disk is used
  const auto git_said = run_command({"git", "-C", repo_.path().string(), "submodule", "status"});
  EXPECT_NE(git_said.status, 0);
  EXPECT_EQ(trimmed(git_said.err), "fatal: too large to be a .git file: 'sub/.git'");

  const auto expect_listed_unread = [&](const fs::path& link, const std::string& sentence) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, link.c_str(), IN_OPEN | IN_ACCESS), 0);
    EXPECT_EQ(listed("sub").dump(), Json({{"name", "sub"}, {"path", "sub"}, {"url", lib.string()}, {"head_sha", first},
                                          {"state", "unknown"}, {"status_error", sentence}})
                                        .dump());
    EXPECT_EQ(listed("other")["state"], "clean");
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << link << " was opened";
    ::close(watch);
  };
  expect_listed_unread(git_file, "too large to be a .git file: 'sub/.git'");
  fs::resize_file(git_file, git_file_size);

  { std::ofstream grown(commondir); }
  fs::resize_file(commondir, 2ull << 30);
  expect_listed_unread(commondir,
                       "too large to be a Git link file: '" + fs::canonical(commondir).lexically_normal().string() + "'");
}

TEST_F(Submodules, StateFromStatusBits) {
  struct Case {
    unsigned int status;
    const char* state;
  };
  constexpr unsigned int in_wd = GIT_SUBMODULE_STATUS_IN_WD;
  const Case cases[] = {
      {0, "not_initialized"},
      {in_wd | GIT_SUBMODULE_STATUS_WD_UNINITIALIZED, "not_initialized"},
      {GIT_SUBMODULE_STATUS_WD_UNTRACKED, "not_initialized"},
      {in_wd | GIT_SUBMODULE_STATUS_WD_UNTRACKED | GIT_SUBMODULE_STATUS_WD_MODIFIED, "modified"},
      {in_wd | GIT_SUBMODULE_STATUS_WD_INDEX_MODIFIED, "modified"},
      {in_wd | GIT_SUBMODULE_STATUS_WD_WD_MODIFIED, "modified"},
      {in_wd | GIT_SUBMODULE_STATUS_WD_MODIFIED, "new_commits"},
      {in_wd | GIT_SUBMODULE_STATUS_INDEX_MODIFIED, "new_commits"},
      {in_wd | GIT_SUBMODULE_STATUS_IN_HEAD | GIT_SUBMODULE_STATUS_IN_INDEX | GIT_SUBMODULE_STATUS_IN_CONFIG, "clean"},
  };
  for (const auto& c : cases) EXPECT_EQ(git::submodule_state(c.status), c.state) << c.status;
}

TEST(SubmoduleUrls, LocalTransportAsGitReadsIt) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"/srv/lib.git", true},
      {"./lib", true},
      {"lib", true},
      {"file:///srv/lib.git", true},
      {"FILE:///srv/lib", true},
      {"dir/a:b", true},  // a "/" before the ":": a path
      {"git://127.0.0.1/lib.git", false},
      {"https://host/lib.git", false},
      {"ssh://host/lib.git", false},
      {"git@host:lib.git", false},
      {"host:lib.git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(git::is_local_submodule_url(c.url), c.local) << c.url;
}

TEST_F(Submodules, RemoveStagesTheRemovalThroughGit) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  declare_submodule(repo_.path(), "sub", lib.string(), head_of(lib));
  check_out_with_git("sub");
  write_file(repo_.path() / "plain" / "file.txt", "x\n");

  const auto remove = [&](const std::string& path) { return call("submodule_remove", {{"path", path}}); };
  EXPECT_EQ(remove("plain"), git::kSubmodulePathNotFound);
  EXPECT_EQ(remove("../sub"), "Path must stay inside the repository worktree");
  EXPECT_EQ(remove(""), "Repository path must not be empty");

  write_file(repo_.path() / ".git" / "MERGE_HEAD", repo_.git({"rev-parse", "HEAD"}) + "\n");
  EXPECT_EQ(remove("sub"),
            "Cannot remove a submodule while Git operation Merge is in progress. Finish or abort the operation first.");
  EXPECT_TRUE(fs::exists(repo_.path() / "sub" / "README")) << "git never ran";
  fs::remove(repo_.path() / ".git" / "MERGE_HEAD");

  EXPECT_EQ(remove("sub/"), "ok");
  EXPECT_FALSE(fs::exists(repo_.path() / "sub"));
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-status"}), "M\t.gitmodules\nD\tsub\n");
  EXPECT_EQ(listed("sub")["state"], "not_initialized") << "HEAD still has it until the removal is committed";
  repo_.git({"commit", "-q", "-m", "remove sub"});
  EXPECT_EQ(list(), Json::array());
}

TEST_F(Submodules, RemoveReportsGitsOwnRefusal) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  declare_submodule(repo_.path(), "sub", lib.string(), head_of(lib));
  check_out_with_git("sub");
  write_file(repo_.path() / "sub" / "README", "local change\n");
  const std::string answer = call("submodule_remove", {{"path", "sub"}});
  EXPECT_NE(answer.find("local modifications"), std::string::npos) << answer;
  EXPECT_TRUE(fs::exists(repo_.path() / "sub" / "README"));
}

TEST_F(Submodules, AddRefusesBeforeWritingAnything) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  fs::create_directories(repo_.path() / "empty");
  fs::create_symlink(repo_.path() / "gone", repo_.path() / "dangling");
  fs::create_directory_symlink(servers_.path(), repo_.path() / "outside");
  repo_.write("file.txt", "x\n");
  repo_.commit_all("files");
  const std::string status_before = repo_.git({"status", "--porcelain", "--ignored"});

  const std::string url = "git://127.0.0.1:9/x.git";  // never contacted: each case is refused first
  const std::string exists = "Submodule path already exists; choose an empty directory path";
  const std::string components = "Submodule path must contain only normal relative path components";
  struct Case {
    std::string url;
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"git://127.0.0.1:9/a\tb.git", "sub", "A valid submodule URL is required"},
      {" \t ", "sub", "A valid submodule URL is required"},
      {"", "sub", "A valid submodule URL is required"},
      {"git://127.0.0.1:9/x\u0085.git", "sub", "A valid submodule URL is required"},
      {"https://user@host/x", "sub",
       "Submodule URLs are stored in the versioned .gitmodules file; remove embedded credentials and authenticate with a "
       "credential helper, SSH agent, or Vevudo account"},
      {"ssh://git:pw@host/x.git", "sub",
       "Submodule URLs are stored in the versioned .gitmodules file; remove embedded credentials and authenticate with a "
       "credential helper, SSH agent, or Vevudo account"},
      // U+00A0 is no control character: the URL passes and the empty path is what is refused.
      {"git://127.0.0.1:9/x\u00a0y.git", "", "A valid repository-relative path is required"},
      {url, " \u2003 ", "A valid repository-relative path is required"},
      {url, std::string("a\0b", 3), "A valid repository-relative path is required"},
      {url, ".git", components},
      {url, "a/.GIT", components},
      {url, "..", components},
      {url, "a/../b", components},
      {url, "./x", components},
      {url, "/abs", components},
      {url, "empty", exists},
      {url, "empty/", exists},
      {url, "dangling", exists},
      // Missing folders above the path are made only once everything else passed, and never through a link out.
      {lib.string(), "missing/deeper/sub", kProtocolSentence},
      {url, "dangling/sub", "Submodule parent directory must already exist: No such file or directory (os error 2)"},
      {url, "outside/sub", "Submodule path resolves outside the repository"},
      {url, "outside/deeper/sub", "Submodule path resolves outside the repository"},
      {url, "file.txt/sub", "Cannot inspect submodule destination: Not a directory (os error 20)"},
      {lib.string(), "sub", kProtocolSentence},
      {"file://" + lib.string(), "sub", kProtocolSentence},
      {"../srv/lib.git", "sub", kProtocolSentence},  // relative: resolved against the work tree (no remote)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add(c.url, c.path), c.answer) << c.url << " " << c.path;
    EXPECT_FALSE(fs::exists(repo_.path() / "missing")) << c.path;
    EXPECT_FALSE(fs::exists(servers_.path() / "deeper")) << c.path;
    EXPECT_FALSE(fs::exists(repo_.path() / ".gitmodules")) << c.path;
    EXPECT_FALSE(fs::exists(repo_.path() / ".git" / "modules")) << c.path;
    EXPECT_EQ(repo_.git({"status", "--porcelain", "--ignored"}), status_before) << c.path;
  }
}

TEST_F(Submodules, AddClonesFromGitDaemonAndStages) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  const std::string url = daemon.url("lib");

  EXPECT_EQ(add(" " + url + "\u00a0\n", " sub "), "ok");
  EXPECT_EQ(repo_.git({"config", "-f", ".gitmodules", "submodule.sub.url"}), url + "\n");
  EXPECT_EQ(repo_.git({"config", "-f", ".gitmodules", "submodule.sub.path"}), "sub\n");
  EXPECT_EQ(read_file(repo_.path() / "sub" / "README"), "hello\n");
  EXPECT_EQ(repo_.git({"diff", "--cached", "--name-only"}), ".gitmodules\nsub\n");
  EXPECT_EQ(repo_.git({"ls-files", "-s", "sub"}).substr(0, 48), "160000 " + head_of(lib) + " ");
  const Json sub = listed("sub");
  EXPECT_EQ(sub["state"], "clean") << sub.dump();
  EXPECT_EQ(sub["url"], url);

  EXPECT_EQ(add(url, "sub2/"), "ok") << "a trailing slash names the same folder";
  EXPECT_EQ(repo_.git({"config", "-f", ".gitmodules", "submodule.sub2.path"}), "sub2\n");

  // A failing transfer: libgit2's message alone, the URL's user information never shown.
  const std::string missing = "git://someone@" + url.substr(6, url.find('/', 6) - 6) + "/missing.git";
  const std::string answer = add(missing, "broken");
  EXPECT_NE(answer, "ok");
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(answer.find("someone"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("class="), std::string::npos) << answer;
}

TEST_F(Submodules, AddFromALocalPathWhenTheFileProtocolIsAllowed) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  FileProtocolAllowed allowed;
  EXPECT_EQ(add(lib.string(), "vendor"), "ok");
  EXPECT_EQ(listed("vendor")["state"], "clean");
  EXPECT_EQ(listed("vendor")["head_sha"], head_of(lib));
}

TEST_F(Submodules, AddMakesTheFoldersAboveANestedPathAsGitDoes) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  FileProtocolAllowed allowed;
  EXPECT_EQ(add(lib.string(), "libs/nested/sub"), "ok");
  EXPECT_EQ(repo_.git({"config", "-f", ".gitmodules", "submodule.libs/nested/sub.path"}), "libs/nested/sub\n");
  EXPECT_EQ(read_file(repo_.path() / "libs" / "nested" / "sub" / "README"), "hello\n");
  EXPECT_EQ(listed("libs/nested/sub")["state"], "clean");

  // A failed clone leaves none of the folders it made.
  EXPECT_NE(add((servers_.path() / "absent").string(), "more/sub"), "ok");
  EXPECT_FALSE(fs::exists(repo_.path() / "more" / "sub" / "README"));
}

TEST_F(Submodules, ANeverCommittedSubmoduleIsRemovedUnlessItHasChangesOfItsOwn) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  FileProtocolAllowed allowed;
  ASSERT_EQ(add(lib.string(), "kept"), "ok");
  ASSERT_EQ(add(lib.string(), "gone"), "ok");
  write_file(repo_.path() / "kept" / "README", "work of its own\n");
  EXPECT_EQ(call("submodule_remove", {{"path", "kept"}}),
            "The submodule kept was never committed and has changes of its own that removing it would lose; commit "
            "or discard them inside the submodule first");
  EXPECT_EQ(read_file(repo_.path() / "kept" / "README"), "work of its own\n");

  EXPECT_EQ(call("submodule_remove", {{"path", "gone"}}), "ok");
  EXPECT_FALSE(fs::exists(repo_.path() / "gone"));
  EXPECT_EQ(repo_.git({"ls-files", "gone"}), "");
  EXPECT_EQ(repo_.git({"config", "-f", ".gitmodules", "--get-regexp", "path"}), "submodule.kept.path kept\n");
}

TEST_F(Submodules, UpdateArguments) {
  EXPECT_EQ(update(), git::kNoSubmodulesToUpdate);
  EXPECT_EQ(update({{"path", nullptr}, {"init", nullptr}, {"recursive", nullptr}}), git::kNoSubmodulesToUpdate);
  EXPECT_EQ(update({{"path", "x"}}), "Submodule not found: x");
  EXPECT_EQ(update({{"path", "./x//y/"}}), "Submodule not found: x/y");
  EXPECT_EQ(update({{"path", "../x"}}), "Path must stay inside the repository worktree");
  EXPECT_EQ(update({{"recursive", "yes"}}),
            "invalid args `recursive` for command `submodule_update`: invalid type: string \"yes\", expected a boolean");
}

// A repository staged in place as a gitlink, which .gitmodules does not declare, is left alone: an update would
// check it out and so run what its own configuration names (here a filter that leaves a mark).
TEST_F(Submodules, UpdateLeavesAGitlinkThatGitmodulesDoesNotDeclare) {
  const fs::path nested = repo_.path() / "nested";
  run_command({"git", "init", "-q", "-b", "main", nested.string()});
  std::ofstream(nested / ".gitattributes") << "* filter=mark\n";
  std::ofstream(nested / "f.txt") << "a\n";
  git_in(nested, {"add", "-A"});
  git_in(nested, {"commit", "-q", "-m", "a"});
  const std::string first = git_in(nested, {"rev-parse", "HEAD"});
  std::ofstream(nested / "f.txt") << "b\n";
  git_in(nested, {"commit", "-q", "-am", "b"});
  const fs::path mark = servers_.path() / "filter-ran";
  git_in(nested, {"config", "filter.mark.smudge", "touch " + mark.string() + "; cat"});
  git_in(nested, {"config", "filter.mark.clean", "cat"});
  git_in(repo_.path(), {"update-index", "--add", "--cacheinfo", "160000," + first + ",nested"});
  FileProtocolAllowed allowed;

  EXPECT_EQ(update(), git::kNoSubmodulesToUpdate);
  EXPECT_EQ(update({{"path", "nested"}}), "Submodule not found: nested");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_NE(git_in(nested, {"rev-parse", "HEAD"}), first);
}

TEST_F(Submodules, UpdateRecursivelyOverGitDaemon) {
  GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  const fs::path inner = make_served_repository(servers_.path(), "inner");
  const fs::path sub = served_with_submodule(servers_.path(), "sub", "inner", daemon.url("inner"), head_of(inner));
  declare_submodule(repo_.path(), "sub", daemon.url("sub"), head_of(sub));

  const std::string both = "sub \u2192 " + short_id(head_of(sub)) + "\nsub/inner \u2192 " + short_id(head_of(inner));
  EXPECT_EQ(update(), both);
  EXPECT_EQ(read_file(repo_.path() / "sub" / "inner" / "README"), "hello\n");
  EXPECT_EQ(listed("sub")["state"], "clean");

  EXPECT_EQ(update({{"path", "sub/inner"}}), "Submodule not found: sub/inner") << "only the top level is selectable";
  EXPECT_EQ(update({{"path", "sub/"}, {"init", false}}), both);
  EXPECT_EQ(update({{"recursive", false}}), "sub \u2192 " + short_id(head_of(sub)));
}

TEST_F(Submodules, NestedFailuresNestTheirMessages) {
  GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  const fs::path leaf = make_served_repository(servers_.path(), "leaf");
  const fs::path mid = served_with_submodule(servers_.path(), "mid", "leaf", daemon.url("missing"), head_of(leaf));
  const fs::path sub = served_with_submodule(servers_.path(), "sub", "mid", daemon.url("mid"), head_of(mid));
  declare_submodule(repo_.path(), "sub", daemon.url("sub"), head_of(sub));

  const std::string prefix = "Failed to recursively update submodules within 'sub': "
                             "Failed to recursively update submodules within 'mid': ";
  const std::string answer = update();
  ASSERT_TRUE(answer.starts_with(prefix)) << answer;
  EXPECT_GT(answer.size(), prefix.size());
  EXPECT_EQ(answer.find("class="), std::string::npos) << answer;
  EXPECT_TRUE(fs::exists(repo_.path() / "sub" / "mid" / "README")) << "the levels updated before the failure stay";
}

TEST_F(Submodules, LocalUrlsNeedTheFileProtocolAtEveryLevel) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  declare_submodule(repo_.path(), "local", lib.string(), head_of(lib));
  EXPECT_EQ(update(), kProtocolSentence);
  EXPECT_FALSE(fs::exists(repo_.path() / "local" / "README"));
  {
    FileProtocolAllowed allowed;
    EXPECT_EQ(update(), "local \u2192 " + short_id(head_of(lib)));
  }
  // Configured in the repository itself, for this repository only.
  repo_.git({"config", "protocol.file.allow", "always"});
  EXPECT_EQ(update({{"recursive", false}}), "local \u2192 " + short_id(head_of(lib)));
  repo_.git({"config", "protocol.file.allow", "never"});
  repo_.git({"config", "protocol.allow", "always"});
  EXPECT_EQ(update(), kProtocolSentence) << "protocol.file.allow wins over protocol.allow";
  repo_.git({"config", "--unset", "protocol.file.allow"});
  EXPECT_EQ(update(), "local \u2192 " + short_id(head_of(lib)));
  repo_.git({"config", "protocol.allow", "user"});
  EXPECT_EQ(update(), kProtocolSentence) << "only \"always\" allows a submodule";
}

TEST_F(Submodules, NestedLocalUrlsAreRefusedToo) {
  GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  const fs::path inner = make_served_repository(servers_.path(), "inner");
  const fs::path sub = served_with_submodule(servers_.path(), "sub", "inner", "file://" + inner.string(), head_of(inner));
  declare_submodule(repo_.path(), "sub", daemon.url("sub"), head_of(sub));

  EXPECT_EQ(update(), std::string("Failed to recursively update submodules within 'sub': ") + kProtocolSentence);
  FileProtocolAllowed allowed;
  EXPECT_EQ(update(), "sub \u2192 " + short_id(head_of(sub)) + "\nsub/inner \u2192 " + short_id(head_of(inner)));
}

TEST_F(Submodules, OneUnsafePathFailsTheWholeUpdate) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  FileProtocolAllowed allowed;
  declare_submodule(repo_.path(), "sub", lib.string(), head_of(lib));
  git_in(repo_.path(), {"config", "-f", ".gitmodules", "submodule.unsafe.path", ".GIT/x"});
  git_in(repo_.path(), {"config", "-f", ".gitmodules", "submodule.unsafe.url", lib.string()});
  EXPECT_EQ(update({{"path", "sub"}}), "Git metadata paths cannot be changed through file operations");
}

TEST(SubmoduleUpdate, RefusesAPathThroughASymbolicLink) {
  struct Case {
    const char* what;
    std::string path;  // the gitlink's path
    std::string link;  // the component replaced by a link to the outside folder
  };
  const Case cases[] = {
      {"a linked parent folder", "lnkdir/sm", "lnkdir"},
      {"the submodule folder itself a link", "deep/sm", "deep/sm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir servers;
    fs::create_directories(servers.path() / "srv");
    TestRepo repo;
    repo.write("README.md", "project\n");
    repo.commit_all("init");
    const fs::path lib = make_served_repository(servers.path(), "lib");
    FileProtocolAllowed allowed;
    declare_submodule(repo.path(), c.path, lib.string(), head_of(lib));
    const fs::path outside = servers.path() / "outside";
    fs::create_directories(outside);
    fs::remove_all(repo.path() / c.link);
    fs::create_directory_symlink(outside, repo.path() / c.link);
    OpenProject project(repo);

    const std::string refusal = "Submodule path '" + c.path + "' passes through a symbolic link; refusing to update it";
    for (const Json& args : {Json::object(), Json{{"path", c.path}}}) {
      const auto answer = project.call("submodule_update", args);
      EXPECT_EQ(answer ? answer->dump() : answer.error(), refusal);
    }
    std::error_code ignored;
    EXPECT_TRUE(fs::is_empty(outside, ignored)) << "nothing written outside the repository";
  }
}

TEST_F(Submodules, ASubmoduleThatCannotBeOpenedAfterItsUpdate) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  FileProtocolAllowed allowed;
  declare_submodule(repo_.path(), "sub", lib.string(), head_of(lib));
  git::SubmoduleUpdateRequest request;
  request.open = [](git_submodule*) -> git::GitResult<git::RepositoryPtr> {
    return std::unexpected(git::GitError{"cannot open", GIT_ENOTFOUND, GIT_ERROR_SUBMODULE});
  };
  request.init = true;
  auto answer = git::submodule_update(project_.path(), std::nullopt, request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(),
            "Submodule 'sub' was updated but could not be opened for recursive initialization: cannot open; "
            "class=Submodule (17); code=NotFound (-3)");

  request.init = false;
  answer = git::submodule_update(project_.path(), std::nullopt, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, "sub \u2192 " + short_id(head_of(lib)));
}

TEST_F(Submodules, UpdateOverHttpUsesTheCredentialHelper) {
  const fs::path lib = make_served_repository(servers_.path(), "lib");
  HttpGitServer server(servers_.path(), "alice", "s3cret");
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  const std::string url = server.url("lib");
  declare_submodule(repo_.path(), "lib", url, head_of(lib));

  const std::string refused = update();
  EXPECT_NE(refused.find("Authentication failed"), std::string::npos) << refused;

  const fs::path store = servers_ / "credentials";
  write_file(store, "http://alice:s3cret@" + url.substr(7, url.find("/git") - 7) + "\n");
  repo_.git({"config", "credential.helper", "store --file=" + store.string()});
  EXPECT_EQ(update(), "lib \u2192 " + short_id(head_of(lib)));
  EXPECT_EQ(listed("lib")["state"], "clean");
}

}  // namespace
}  // namespace ruvo::testing
