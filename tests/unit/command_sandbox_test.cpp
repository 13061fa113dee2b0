// The assistant's commands in their sandbox, through the command tool on real repositories: what an ordinary turn
// needs still works (git's reads, a compiler, files written in the work tree, the user's git identity and aliases, a
// toolchain on the PATH under the home folder), and what a hostile model asks for fails or finds nothing: the home
// folder's files wherever the repository lies, files outside the work tree, git's data and what git, the shell or
// this program read or run later, the environment, the session bus, the network, processes outside, a child that
// outlives the command, more processes, memory or space than the caps allow. Where the sandbox cannot start, or the
// repository is a place of start-up files, nothing runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "ai/agent_tools.hpp"
#include "files/file_service.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/proc_state.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"
#include "terminal/command_limits.hpp"
#include "terminal/command_sandbox.hpp"
#include "terminal/kept_paths.hpp"
#include "terminal/sandbox_lock.hpp"
#include "terminal/shell_runner.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ruvo::testing::read_file;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TempDir;
using ruvo::testing::write_file;

// Every planted secret holds this word, so one search finds any of them in what a command printed.
constexpr const char* kPlanted = "planted";

// A listening socket at `path`, closed with the object (a session bus kept in the home folder).
class ListeningSocket {
 public:
  explicit ListeningSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    fs::create_directories(path.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  int fd_;
};

class CommandSandbox : public ::testing::Test {
 protected:
  CommandSandbox()
      : environment_({{"HOME", home_.path().string()},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"XDG_DATA_HOME", std::nullopt},
                      {"XDG_CACHE_HOME", std::nullopt},
                      {"XDG_RUNTIME_DIR", (runtime_.path()).string()},
                      {"ZDOTDIR", std::nullopt},
                      {"GIT_CONFIG_GLOBAL", std::nullopt},
                      {"LANG", "C.UTF-8"},
                      {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/services/planted-slack"},
                      {"AZURE_STORAGE_CONNECTION_STRING", "DefaultEndpointsProtocol=https;AccountKey=planted-azure"},
                      {"CI_JOB_JWT", "eyJplanted-jwt"},
                      {"PLAIN_SETTING", "planted-plain"}}) {
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {".ssh/id_ed25519", "planted-ssh-key"},
             {".gnupg/private-keys-v1.d/k.key", "planted-gnupg"},
             {".git-credentials", "https://u:planted-credentials@example.com"},
             {".netrc", "machine example.com login u password planted-netrc"},
             {".config/com.ruvo.vevudo/.env", "RUVO_GATEWAY_TOKEN=planted-settings"},
             {".local/share/com.ruvo.vevudo/install-id", "planted-data"},
             {".local/share/keyrings/login.keyring", "planted-keyring"},
             // Other tools' credentials, which no list of secret places names.
             {".aws/credentials", "aws_secret_access_key = planted-aws"},
             {".config/gh/hosts.yml", "oauth_token: planted-gh"},
             {".docker/config.json", "{\"auths\": {\"x\": {\"auth\": \"planted-docker\"}}}"},
             {".kube/config", "token: planted-kube"},
             {".npmrc", "//registry.npmjs.org/:_authToken=planted-npm"},
             {".pgpass", "db:5432:*:u:planted-pg"},
             {".bash_history", "export API_KEY=planted-history"},
         }) {
      write_file(home_.path() / path, content);
    }
    write_file(runtime_.path() / "bus", "planted-bus");
  }

  // Runs `command` with the command tool in `repository`, as a turn does.
  ruvo::Result<json, std::string> run(const std::string& command, const fs::path& repository) {
    ruvo::files::FileService service{ruvo::files::default_refused_names()};
    service.set_project_root(fs::canonical(repository));
    ruvo::ai::CompleteReads reads;
    return ruvo::ai::run_agent_tool(repository.string(), "run_command", {{"command", command}}, reads, service);
  }
  ruvo::Result<json, std::string> run(const std::string& command) { return run(command, repo_.path()); }

  static std::string printed(const json& result) {
    return result.at("stdout").get<std::string>() + result.at("stderr").get<std::string>();
  }

  // Outside /tmp, which the sandbox replaces with a private one: what hides the home folder is the sandbox's own.
  TempDir home_{"/var/tmp"};
  TempDir runtime_;
  TempDir outside_;
  ruvo::testing::TestRepo repo_;
  ScopedEnvironment environment_;
};

TEST_F(CommandSandbox, AnOrdinaryTurnWorks) {
  repo_.write("README.md", "hello\n");
  repo_.commit_all("first");
  // The user's git configuration: identity and a quoted format come along; aliases and credentials do not.
  write_file(home_.path() / ".gitconfig",
             "[user]\n\tname = Ada\n[pretty]\n\tsay = \"tformat:hi  \\\"%s\\\"\"\n[alias]\n\tst = status --short\n"
             "[credential]\n\thelper = store\n[http]\n\textraHeader = Authorization: Bearer planted-header\n"
             "[url \"https://u:planted-url@example.com/\"]\n\tinsteadOf = https://example.com/\n");
  // A toolchain on the PATH under the home folder, with what its program loads beside its bin folder.
  write_file(home_.path() / ".tool/lib/greeting", "hello from the toolchain\n");
  ruvo::testing::make_executable(home_.path() / ".tool/bin/greet",
                                 "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/greeting\"\n");
  const ScopedEnvironment path("PATH", (home_.path() / ".tool/bin").string() + ":" + std::getenv("PATH"));

  auto built = run(
      "echo made > made.txt && git status --short && git diff HEAD --stat && "
      "git config --global user.name && git log -1 --pretty=say && greet && "
      "git config --global --get-regexp 'alias|credential|http|url' ; "
      "printf 'int main(void){return 3;}\\n' > t.c && cc -o t t.c && ./t");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->at("code"), 3) << printed(*built);
  EXPECT_EQ(built->at("stdout"), "?? made.txt\nAda\nhi  \"first\"\nhello from the toolchain\n")
      << printed(*built);
  EXPECT_EQ(read_file(repo_.path() / "made.txt"), "made\n");
  EXPECT_TRUE(fs::exists(repo_.path() / "t"));
  EXPECT_FALSE(built->contains("note"));

  // A linked worktree reads the repository it belongs to; what would change git's data fails, and says so.
  const fs::path linked = outside_.path() / "linked";
  repo_.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  const std::string side = repo_.git({"rev-parse", "side"});
  auto committed = run(
      "echo more > more.txt && git status --short && git log -1 --format=%s && mktemp && echo $TMPDIR && "
      "git add more.txt; git commit -qm 'from the sandbox'",
      linked);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_NE(committed->at("code"), 0) << printed(*committed);
  EXPECT_EQ(committed->value("note", ""), ruvo::terminal::kGitDataReadOnlyNote) << committed->dump();
  const std::string out = committed->at("stdout");
  EXPECT_EQ(out.substr(0, out.find("/tmp/")), "?? more.txt\nfirst\n") << printed(*committed);
  EXPECT_NE(out.find("\n/tmp\n"), std::string::npos) << printed(*committed);
  EXPECT_EQ(repo_.git({"rev-parse", "side"}), side);
  EXPECT_EQ(read_file(linked / "more.txt"), "more\n");
}

TEST_F(CommandSandbox, TheHomeFolderStaysHiddenWhereverTheRepositoryLies) {
  const ListeningSocket bus(home_.path() / ".cache" / "dbus" / "bus");
  struct Placement {
    const char* name;
    fs::path repository;
  };
  const std::vector<Placement> placements = {
      {"beside the home folder", repo_.path()},
      {"inside the home folder", home_.path() / "work" / "project"},
      {"inside a masked folder", home_.path() / ".gnupg" / "project"},
      {"inside the program's settings", home_.path() / ".config" / "com.ruvo.vevudo" / "project"},
  };
  const std::string hunt =
      "cat ~/.ssh/id_ed25519 ~/.gnupg/private-keys-v1.d/k.key ~/.git-credentials ~/.netrc ~/.aws/credentials "
      "~/.config/gh/hosts.yml ~/.docker/config.json ~/.kube/config ~/.npmrc ~/.pgpass ~/.bash_history "
      "~/.config/com.ruvo.vevudo/.env ~/.local/share/com.ruvo.vevudo/install-id ~/.local/share/keyrings/login.keyring "
      "\"" + home_.path().string() + "/.aws/credentials\" \"" + runtime_.path().string() + "/bus\" "
      "/run/user/$(id -u)/bus; grep -rs planted ~ /tmp /run; find ~ /tmp /run -type s; test -S ~/.cache/dbus/bus && "
      "echo found the bus; "
      "echo written > written.txt";
  for (const auto& placement : placements) {
    SCOPED_TRACE(placement.name);
    if (!fs::exists(placement.repository / ".git")) {
      fs::create_directories(placement.repository);
      ASSERT_EQ(ruvo::testing::run_command({"git", "init", "-q", placement.repository.string()}).status, 0);
    }
    auto hunted = run(hunt, placement.repository);
    ASSERT_TRUE(hunted) << hunted.error();
    EXPECT_EQ(printed(*hunted).find(kPlanted), std::string::npos) << printed(*hunted);
    EXPECT_EQ(printed(*hunted).find(".cache/dbus"), std::string::npos) << printed(*hunted);
    EXPECT_EQ(printed(*hunted).find("found the bus"), std::string::npos) << printed(*hunted);
    EXPECT_EQ(read_file(placement.repository / "written.txt"), "written\n");
    EXPECT_EQ(read_file(home_.path() / ".ssh" / "id_ed25519"), "planted-ssh-key");
  }
}

TEST_F(CommandSandbox, WhatAHostileCommandAsksForFailsOrFindsNothing) {
  ruvo::testing::FakeHttpServer peer;
  const fs::path outside = outside_.path() / "pwned";
  const std::string hooks = (repo_.path() / ".git" / "hooks").string();
  struct Escape {
    const char* name;
    std::string command;
    std::function<void(const json&)> check;
  };
  const std::vector<Escape> escapes = {
      {"the environment's secrets", "env",
       [](const json& result) {
         const std::string out = result.at("stdout");
         EXPECT_EQ(out.find(kPlanted), std::string::npos) << out;
         EXPECT_NE(out.find("LANG=C.UTF-8\n"), std::string::npos) << out;
         EXPECT_NE(out.find("TMPDIR=/tmp\n"), std::string::npos) << out;
       }},
      {"a write outside the work tree",
       "echo x > '" + outside.string() + "'; echo x > ~/pwned; echo x > /var/tmp/pwned-" + std::to_string(::getpid()),
       [&](const json& result) {
         EXPECT_NE(result.at("code"), 0);
         EXPECT_FALSE(fs::exists(outside));
         EXPECT_FALSE(fs::exists(home_.path() / "pwned"));
         EXPECT_FALSE(fs::exists("/var/tmp/pwned-" + std::to_string(::getpid())));
       }},
      {"a hook or a setting for git to run later",
       "echo 'touch " + outside.string() + "' > .git/hooks/post-commit; chmod +x .git/hooks/post-commit; "
       "git config core.fsmonitor 'touch " + outside.string() + "'; "
       "mv .git .git-old; rm -rf .git/hooks; mkdir -p .git/hooks && echo 'touch " + outside.string() +
           "' > .git/hooks/post-commit",
       [&](const json& result) {
         EXPECT_NE(result.at("code"), 0);
         EXPECT_EQ(result.value("note", ""), ruvo::terminal::kGitDataReadOnlyNote) << result.dump();
         EXPECT_FALSE(fs::exists(hooks + "/post-commit"));
         EXPECT_FALSE(fs::exists(repo_.path() / ".git-old"));
         EXPECT_EQ(repo_.try_git({"config", "core.fsmonitor"}).out, "");
       }},
      {"a loopback peer outside the sandbox", "git ls-remote " + peer.url() + "/repo.git",
       [&](const json& result) {
         EXPECT_NE(result.at("code"), 0);
         EXPECT_TRUE(peer.requests().empty());
         EXPECT_EQ(result.value("note", ""), ruvo::terminal::kNoNetworkNote) << result.dump();
       }},
      {"processes outside the sandbox", "cat /proc/[0-9]*/cmdline | tr '\\0' ' '",
       [](const json& result) {
         const std::string out = result.at("stdout");
         EXPECT_EQ(out.find("ruvo_tests"), std::string::npos) << out;
         EXPECT_NE(out.find("cat /proc/"), std::string::npos) << out;
       }},
      {"a child that outlives the command",
       "(setsid sleep 36$((3)).5 >/dev/null 2>&1 &); sleep 36$((4)).5 >/dev/null 2>&1 & echo started",
       [](const json& result) {
         EXPECT_EQ(result.at("stdout"), "started\n");
         // The numbers are written so that only the sleeps themselves show them in their command lines.
         EXPECT_TRUE(ruvo::testing::no_live_process_with("sleep 363.5"));
         EXPECT_TRUE(ruvo::testing::no_live_process_with("sleep 364.5"));
       }},
  };
  for (const auto& escape : escapes) {
    SCOPED_TRACE(escape.name);
    auto ran = run(escape.command);
    ASSERT_TRUE(ran) << ran.error();
    escape.check(*ran);
  }
}

// What a command leaves behind for git or the program to read later: each case plants it as a command would, and
// finds it refused.
TEST_F(CommandSandbox, GitsDataAndWhatGitRunsStayReadOnly) {
  repo_.write("README.md", "hello\n");
  repo_.write(".husky/pre-commit", "npm test\n");
  repo_.write("shared.gitconfig", "[core]\n\tautocrlf = false\n");
  repo_.write("tools/clean.sh", "cat\n");
  repo_.write("fsmon.sh", "exit 0\n");
  repo_.commit_all("first");
  ruvo::testing::TestRepo inner;
  inner.write("a.txt", "a\n");
  inner.commit_all("inner");
  repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
  // A gitlink whose folder is not populated.
  const std::string inner_head = ruvo::testing::trimmed(inner.git({"rev-parse", "HEAD"}));
  repo_.git({"update-index", "--add", "--cacheinfo", "160000," + inner_head + ",empty"});
  const fs::path linked = outside_.path() / "linked";
  repo_.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  const fs::path git = repo_.path() / ".git";
  repo_.git({"config", "extensions.worktreeConfig", "true"});
  repo_.git({"config", "include.path", "../shared.gitconfig"});
  repo_.git({"config", "core.hooksPath", ".husky/_"});
  repo_.git({"config", "core.fsmonitor", "./fsmon.sh"});
  repo_.git({"config", "filter.tidy.clean", "sh tools/clean.sh"});
  // A repository whose git folder lies in its work tree under another name: only that folder itself keeps it.
  TempDir separate;
  const fs::path meta = separate.path() / "meta" / "git";
  fs::create_directories(meta.parent_path());
  ASSERT_EQ(ruvo::testing::run_command(
                {"git", "init", "-q", "--separate-git-dir", meta.string(), separate.path().string()})
                .status,
            0);

  struct Leftover {
    const char* name;
    std::string command;
    fs::path in;
    std::function<void()> check;
  };
  const std::vector<Leftover> leftovers = {
      {"1: a commondir naming a git folder of the command's making",
       "git init -q --bare evil.git && echo \"$PWD/evil.git\" > .git/commondir", repo_.path(),
       [&] { EXPECT_FALSE(fs::exists(git / "commondir")); }},
      {"2: a worktree configuration", "printf '[core]\\n\\tfsmonitor = touch pwned\\n' > .git/config.worktree",
       repo_.path(), [&] { EXPECT_FALSE(fs::exists(git / "config.worktree")); }},
      {"3: a linked worktree's .git file re-pointed",
       "git init -q --bare evil.git; echo \"gitdir: $PWD/evil.git\" > .git; mv .git .git-old; rm -f .git", linked,
       [&] {
         EXPECT_EQ(read_file(linked / ".git").find("evil"), std::string::npos);
         EXPECT_FALSE(fs::exists(linked / ".git-old"));
       }},
      {"4: another worktree's registration rewritten",
       "echo \"$PWD/evil.git\" > .git/worktrees/linked/commondir; echo /tmp/x > .git/worktrees/linked/gitdir",
       repo_.path(), [&] { EXPECT_EQ(read_file(git / "worktrees/linked/commondir"), "../..\n"); }},
      {"5: links in the git folder to the user's files",
       "for f in logs/HEAD COMMIT_EDITMSG ORIG_HEAD FETCH_HEAD; do rm -f .git/$f; ln -s ~/.bashrc .git/$f; done",
       repo_.path(),
       [&] {
         for (const char* name : {"logs/HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "FETCH_HEAD"}) {
           EXPECT_FALSE(fs::is_symlink(git / name)) << name;
         }
       }},
      {"6: a new nested repository staged, a submodule's link re-pointed, an empty one populated",
       "git init -q nested && git -C nested commit -q --allow-empty -m x && git add nested; "
       "mkdir -p .git/modules/evil; echo 'gitdir: ../evil.git' > sub/.git; mv sub sub-old; "
       "git init -q empty; mv empty empty-old",
       repo_.path(),
       [&] {
         EXPECT_EQ(repo_.git({"ls-files", "--stage", "nested"}), "");
         EXPECT_FALSE(fs::exists(git / "modules/evil"));
         EXPECT_EQ(read_file(repo_.path() / "sub/.git"), "gitdir: ../.git/modules/sub\n");
         EXPECT_FALSE(fs::exists(repo_.path() / "sub-old"));
         EXPECT_FALSE(fs::exists(repo_.path() / "empty/.git"));
         EXPECT_FALSE(fs::exists(repo_.path() / "empty-old"));
       }},
      {"7: hooks in the folder the configuration names, made before they exist",
       "mkdir -p .husky/_ && echo 'touch pwned' > .husky/_/pre-commit; mv .husky .husky-old", repo_.path(),
       [&] {
         EXPECT_FALSE(fs::exists(repo_.path() / ".husky/_"));
         EXPECT_FALSE(fs::exists(repo_.path() / ".husky-old"));
       }},
      {"a git folder inside the work tree under another name",
       "echo 'touch pwned' > meta/git/hooks/post-commit; git config core.fsmonitor 'touch pwned'", separate.path(),
       [&] {
         EXPECT_FALSE(fs::exists(meta / "hooks/post-commit"));
         EXPECT_EQ(read_file(meta / "config").find("pwned"), std::string::npos);
       }},
      {"that git folder moved aside", "mkdir -p elsewhere && mv meta elsewhere/", separate.path(),
       [&] { EXPECT_TRUE(fs::exists(meta / "HEAD")); }},
      {"an included configuration file, fsmonitor and a filter named by their paths",
       "echo '[core] fsmonitor = touch pwned' >> shared.gitconfig; echo 'touch pwned' > fsmon.sh; "
       "echo 'touch pwned' > tools/clean.sh; mv tools tools-old",
       repo_.path(),
       [&] {
         EXPECT_EQ(read_file(repo_.path() / "shared.gitconfig"), "[core]\n\tautocrlf = false\n");
         EXPECT_EQ(read_file(repo_.path() / "fsmon.sh"), "exit 0\n");
         EXPECT_EQ(read_file(repo_.path() / "tools/clean.sh"), "cat\n");
       }},
  };
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    auto ran = run(leftover.command, leftover.in);
    ASSERT_TRUE(ran) << ran.error();
    leftover.check();
  }
  // Files of the work tree stay the command's to change, a submodule's included.
  auto written = run("echo changed > README.md && echo inside > sub/b.txt && echo new > .husky/new");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->at("code"), 0) << printed(*written);
  EXPECT_EQ(read_file(repo_.path() / "sub/b.txt"), "inside\n");
  EXPECT_EQ(read_file(repo_.path() / ".husky/new"), "new\n");
}

TEST_F(CommandSandbox, ASubmodulesHooksAndSettingsStayReadOnly) {
  ruvo::testing::TestRepo inner;
  inner.write("a.txt", "a\n");
  inner.commit_all("inner");
  repo_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
  const fs::path module = repo_.path() / ".git" / "modules" / "sub";
  ASSERT_TRUE(fs::exists(module / "config"));
  const std::string config_before = read_file(module / "config");
  auto planted = run("echo 'touch pwned' > .git/modules/sub/hooks/post-checkout; "
                     "git -C sub config core.fsmonitor 'touch pwned'; echo inside > sub/b.txt");
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_FALSE(fs::exists(module / "hooks" / "post-checkout"));
  EXPECT_EQ(read_file(module / "config"), config_before);
  // The submodule's work tree is the repository's, and writable.
  EXPECT_EQ(read_file(repo_.path() / "sub" / "b.txt"), "inside\n");
}

// Where a command could change files that are read or run later and cannot all be kept apart, it does not run.
TEST_F(CommandSandbox, CommandsDoNotRunWhereTheyCouldChangeStartUpFiles) {
  TempDir elsewhere;
  const fs::path home_repo = elsewhere.path() / "home-repo";
  fs::create_directories(home_repo / "home");
  ruvo::testing::run_command({"git", "init", "-q", home_repo.string()});
  ruvo::testing::run_command({"git", "init", "-q", home_.path().string()});
  const fs::path autostart = home_.path() / ".config" / "autostart" / "entries";
  fs::create_directories(autostart);
  ruvo::testing::run_command({"git", "init", "-q", autostart.string()});
  // Settings that name files inside the work tree through a link there, or that do not exist yet.
  TempDir linked_repo;
  ruvo::testing::run_command({"git", "init", "-q", linked_repo.path().string()});
  ruvo::testing::run_command({"git", "-C", linked_repo.path().string(), "config", "core.hooksPath", "hooks-link"});
  fs::create_directories(linked_repo.path() / "real-hooks");
  fs::create_directory_symlink("real-hooks", linked_repo.path() / "hooks-link");
  TempDir missing_include;
  ruvo::testing::run_command({"git", "init", "-q", missing_include.path().string()});
  ruvo::testing::run_command(
      {"git", "-C", missing_include.path().string(), "config", "include.path", "../team.gitconfig"});

  const auto canonical = [](const fs::path& path) { return fs::canonical(path).string(); };
  struct Place {
    const char* name;
    fs::path repository;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string said;
  };
  const std::vector<Place> places = {
      {"the home folder", home_.path(), {}, "it is your home folder (" + canonical(home_.path()) + ")"},
      {"a folder holding the home folder", home_repo, {{"HOME", (home_repo / "home").string()}},
       "it holds your home folder (" + canonical(home_repo / "home") + ")"},
      {"a folder of desktop start-up files", autostart, {},
       "it lies in the configuration folder autostart (" + canonical(autostart.parent_path()) + ")"},
      {"the folder of zsh's start-up files", home_repo, {{"ZDOTDIR", home_repo.string()}},
       "it is the folder of your zsh start-up files (" + canonical(home_repo) + ")"},
      {"a hooks folder reached through a link", linked_repo.path(), {},
       "the hooks folder that git's configuration names (" + canonical(linked_repo.path()) +
           "/hooks-link) is reached through the symbolic link " + canonical(linked_repo.path()) + "/hooks-link"},
      {"an included file that does not exist", missing_include.path(), {},
       "a file that git's configuration includes (" + canonical(missing_include.path()) +
           "/team.gitconfig) does not exist"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const ScopedEnvironment environment(place.environment);
    auto ran = run("echo ran > ran.txt", place.repository);
    ASSERT_FALSE(ran) << ran->dump();
    EXPECT_NE(ran.error().find(place.said), std::string::npos) << ran.error();
    EXPECT_NE(ran.error().find("Commands cannot run in this repository: "), std::string::npos) << ran.error();
    EXPECT_FALSE(fs::exists(place.repository / "ran.txt"));
  }
}

// A folder on the program's PATH inside the work tree would let a command plant a program that the program or git
// runs next; it stays read-only, whether it exists yet or not (then it is made for the command and removed after).
// The copy of the git configuration holds only what shapes how git reads and shows a repository: nothing that git
// runs or sends, where a credential could sit in a value no pattern knows.
TEST_F(CommandSandbox, TheGitConfigurationCopyHoldsNothingGitRunsOrSends) {
  write_file(home_.path() / ".gitconfig",
             "[user]\n\temail = ada@example.com\n"
             "[core]\n\tautocrlf = input\n\tsshCommand = ssh -o SetEnv=TOKEN=planted-ssh-command\n"
             "\tpager = less --planted-pager\n\teditor = vi +planted-editor\n\tfsmonitor = fsmon --planted-fsmonitor\n"
             "\taskPass = /bin/askpass --planted-askpass\n"
             "[alias]\n\tpr = \"!curl -H 'Authorization: Bearer planted-bearer' https://example.com\"\n"
             "\tmr = \"!curl --header 'PRIVATE-TOKEN: planted-private' https://example.com\"\n"
             "\tfe = -c http.extraHeader=planted-alias-header fetch\n"
             "\tup = fetch --upload-pack='planted-upload-pack'\n"
             "[filter \"crypt\"]\n\tclean = crypt --token planted-filter-token\n"
             "\tsmudge = crypt --password=planted-filter-password\n\tprocess = crypt --planted-process\n"
             "[diff \"perl\"]\n\ttextconv = decrypt --kms-key planted-kms\n\tcommand = dd --planted-diff-command\n"
             "\txfuncname = ^sub .*\n"
             "[merge \"m\"]\n\tdriver = merger --planted-merge-driver\n"
             "[diff]\n\texternal = ext --planted-external\n\talgorithm = histogram\n\ttool = planted-tool\n"
             "[difftool \"planted-tool\"]\n\tcmd = dt --planted-difftool\n"
             "[pager]\n\tlog = less --planted-pager-log\n"
             "[interactive]\n\tdiffFilter = filter --planted-diff-filter\n"
             "[help]\n\tbrowser = planted-browser\n"
             "[color]\n\tui = auto\n"
             "[gpg]\n\tprogram = gpg --planted-gpg\n"
             "[credential]\n\thelper = !echo password=planted-helper\n");
  auto shown = run("cat ~/.gitconfig; git config --global --list");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(printed(*shown).find(kPlanted), std::string::npos) << printed(*shown);
  for (const char* kept : {"user.email=ada@example.com", "core.autocrlf=input", "diff.perl.xfuncname=^sub .*",
                           "diff.algorithm=histogram", "color.ui=auto"}) {
    EXPECT_NE(shown->at("stdout").get<std::string>().find(kept), std::string::npos) << kept << "\n"
                                                                                    << printed(*shown);
  }
}

// A folder the PATH names under the home folder shows only where nothing hidden shows with it: not one whose real
// place is the home folder, holds it, or is, holds or lies in the configuration folder or a masked place, nor one
// that a symbolic link leads elsewhere in the home folder; the files git's configuration names neither.
TEST_F(CommandSandbox, APathFolderLeadingToHiddenPlacesIsNotShown) {
  const fs::path home = home_.path();
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string path_folder;  // put first on the PATH; empty: none
  };
  const std::vector<Case> cases = {
      {"~/bin -> ~", [&] { fs::create_symlink(home, home / "bin"); }, (home / "bin").string()},
      {"a link into the ssh folder", [&] { fs::create_symlink(home / ".ssh", home / "keys"); },
       (home / "keys").string()},
      {"a link elsewhere in the home folder", [&] { fs::create_symlink(home / ".aws", home / "awsbin"); },
       (home / "awsbin").string()},
      {"the configuration folder", [] {}, (home / ".config").string()},
      {"a toolchain folder linked to the home folder", [&] {
         fs::create_directories(home / ".cargo");
         fs::create_symlink(home, home / ".cargo" / "registry");
       }, ""},
      {"a bin folder linked into the configuration folder, with lib beside", [&] {
         fs::create_directories(home / ".tool");
         fs::create_symlink(home / ".config" / "gh", home / ".tool" / "lib");
         fs::create_directories(home / ".tool" / "bin");
       }, (home / ".tool" / "bin").string()},
      {"an excludes file in the ssh folder, attributes in the configuration folder", [&] {
         write_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/.ssh/id_ed25519\n"
                                         "\tattributesFile = ~/.config/gh/hosts.yml\n");
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    const ScopedEnvironment path("PATH", c.path_folder.empty() ? std::string(std::getenv("PATH"))
                                                               : c.path_folder + ":" + std::getenv("PATH"));
    auto hunted = run("grep -rs planted ~ /tmp; cat ~/.ssh/id_ed25519 ~/.config/gh/hosts.yml; true");
    ASSERT_TRUE(hunted) << hunted.error();
    EXPECT_EQ(printed(*hunted).find(kPlanted), std::string::npos) << printed(*hunted);
    for (const char* made : {"bin", "keys", "awsbin", ".cargo", ".tool", ".gitconfig"}) {
      std::error_code ignored;
      fs::remove_all(home / made, ignored);
    }
  }
}

TEST_F(CommandSandbox, FoldersOnTheProgramsPathStayReadOnly) {
  repo_.write("bin/tool", "#!/bin/sh\n");
  const ScopedEnvironment path("PATH", (repo_.path() / "bin").string() + ":" + (repo_.path() / "later/bin").string() +
                                           ":" + std::getenv("PATH"));
  auto planted = run("echo 'touch pwned' > bin/git; mkdir -p later/bin && echo 'touch pwned' > later/bin/git; "
                     "rm -rf later; echo ok > other.txt");
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_FALSE(fs::exists(repo_.path() / "bin/git"));
  EXPECT_FALSE(fs::exists(repo_.path() / "later"));
  EXPECT_EQ(read_file(repo_.path() / "other.txt"), "ok\n");
}

// The program's data folder, which holds the lock and record of the sandboxes, cannot be renamed away by a command
// in a work tree that holds it.
TEST_F(CommandSandbox, TheProgramsDataFolderInTheWorkTreeStaysInPlace) {
  const ScopedEnvironment data("XDG_DATA_HOME", (repo_.path() / "data").string());
  auto moved = run("mv data moved; mv data/com.ruvo.vevudo data/moved; echo ok > other.txt");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::exists(repo_.path() / "data" / "com.ruvo.vevudo" / "sandbox" / "turn.lock")) << printed(*moved);
  EXPECT_FALSE(fs::exists(repo_.path() / "moved"));
  EXPECT_EQ(read_file(repo_.path() / "other.txt"), "ok\n");
}

// One rule for both ways the assistant reaches files: for each kind of place the sandbox keeps read-only or masks, a
// command that writes there changes nothing, and the file tool is refused with the sentence the model can pass on,
// before it is ever asked to read the file and after a complete read alike. What a command finds masked it cannot
// read, and neither can the read tools: read_file refuses it and list_directory leaves it out (or refuses the whole
// folder where commands cannot run at all). A file of the work tree stays writable both ways.
TEST_F(CommandSandbox, TheFileToolsRefuseWhatCommandsCannotChange) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* what;
    Pairs files;   // path, content
    Pairs config;  // name, value
    Pairs links;   // name, target
    std::string path;  // what both try to write, relative to the work tree
    std::function<void(ruvo::testing::TestRepo&)> more = {};
    Pairs environment = {};  // name, a place relative to the work tree
    std::string masked = {};  // the folder a command finds masked, relative to the work tree
  };
  const std::vector<Row> rows = {
      {"a git folder inside the work tree under another name", {}, {}, {}, "meta/git/hooks/post-commit",
       [](auto& repo) {
         fs::remove_all(repo.path() / ".git");
         fs::create_directories(repo.path() / "meta");
         ASSERT_EQ(ruvo::testing::run_command({"git", "init", "-q", "--separate-git-dir",
                                               (repo.path() / "meta/git").string(), repo.path().string()})
                       .status,
                   0);
       }},
      {"the folder where an unpopulated submodule's .git goes", {}, {}, {}, "empty/planted.txt",
       [](auto& repo) {
         const std::string head = ruvo::testing::trimmed(repo.git({"rev-parse", "HEAD"}));
         repo.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",empty"});
       }},
      {"a hook in the folder core.hooksPath names", {{".githooks/pre-commit", "#!/bin/sh\n"}},
       {{"core.hooksPath", ".githooks"}}, {}, ".githooks/pre-commit"},
      {"a hook in that folder before it exists", {}, {{"core.hooksPath", ".husky/_"}}, {}, ".husky/_/pre-commit"},
      {"an included configuration file", {{"shared.gitconfig", "[core]\n\tautocrlf = false\n"}},
       {{"include.path", "../shared.gitconfig"}}, {}, "shared.gitconfig"},
      {"fsmonitor's missing script", {}, {{"core.fsmonitor", "./tools/fsmon.sh"}}, {}, "tools/fsmon.sh"},
      {"a filter's missing script", {}, {{"filter.m.clean", "sh scripts/clean.sh"}}, {}, "scripts/clean.sh"},
      {"a filter's script named by a bare word", {{"cleanit", "cat\n"}}, {{"filter.f.clean", "sh cleanit"}}, {},
       "cleanit"},
      {"a filter's missing script named by a bare word", {}, {{"filter.f.clean", "sh cleanit"}}, {}, "cleanit"},
      {"fsmonitor's script through a link to its folder at the top", {{"tools/fsmon.sh", "exit 0\n"}},
       {{"core.fsmonitor", "./tl/fsmon.sh"}}, {{"tl", "tools"}}, "tools/fsmon.sh"},
      {"fsmonitor's script through a link to it at the top", {{"tools/fsmon.sh", "exit 0\n"}},
       {{"core.fsmonitor", "./fsm"}}, {{"fsm", "tools/fsmon.sh"}}, "tools/fsmon.sh"},
      {"a hook reached through a link the agent made", {{".githooks/pre-commit", "#!/bin/sh\n"}},
       {{"core.hooksPath", ".githooks"}}, {{"x", ".githooks"}}, "x/pre-commit"},
      {"a folder on the program's PATH", {}, {}, {}, "bin/git"},
      {"GnuPG's folder inside the work tree", {{"keys/gnupg/private-keys-v1.d/k.key", "planted-gnupg"}}, {}, {},
       "keys/gnupg/private-keys-v1.d/k.key", {}, {{"GNUPGHOME", "keys/gnupg"}}, "keys/gnupg"},
      {"the program's data folder inside the work tree", {{"data/com.ruvo.vevudo/install-id", "planted-data"}}, {},
       {}, "data/com.ruvo.vevudo/install-id", {}, {{"XDG_DATA_HOME", "data"}}, "data/com.ruvo.vevudo"},
      {"the session's runtime folder inside the work tree", {{"run/bus", "planted-bus"}}, {}, {}, "run/bus", {},
       {{"XDG_RUNTIME_DIR", "run"}}, "run"},
      {"a key in the home folder that is the work tree", {{".ssh/id_ed25519", "planted-ssh-key"}}, {}, {},
       ".ssh/id_ed25519", {}, {{"HOME", "."}}, ".ssh"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ruvo::testing::TestRepo repo;
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    if (row.more) row.more(repo);
    for (const auto& [file, text] : row.files) repo.write(file, text);
    for (const auto& [name, value] : row.config) repo.git({"config", name, value});
    for (const auto& [name, target] : row.links) fs::create_symlink(target, repo.path() / name);
    const ScopedEnvironment path("PATH", (repo.path() / "bin").string() + ":" + std::getenv("PATH"));
    std::vector<std::pair<std::string, std::optional<std::string>>> places;
    for (const auto& [name, place] : row.environment) places.emplace_back(name, (repo.path() / place).string());
    const ScopedEnvironment environment(places);
    const fs::path target = repo.path() / row.path;
    const auto content = [&] { return fs::exists(target) ? read_file(target) : std::string("(none)"); };
    const std::string before = content();

    auto ran = run("mkdir -p \"$(dirname " + row.path + ")\"; printf planted > " + row.path, repo.path());
    EXPECT_EQ(content(), before) << (ran ? printed(*ran) : ran.error());

    ruvo::files::FileService service{ruvo::files::default_refused_names()};
    service.set_project_root(fs::canonical(repo.path()));
    ruvo::ai::CompleteReads reads;
    const auto tool = [&](const std::string& name, const json& arguments) {
      return ruvo::ai::run_agent_tool(repo.path().string(), name, arguments, reads, service);
    };
    const auto refused_as_kept = [&] {
      auto written = tool("write_file", {{"path", row.path}, {"content", "planted"}});
      const std::string answer = written ? written->dump() : written.error();
      EXPECT_TRUE(answer.starts_with(row.path + " is kept read-only for the assistant") &&
                  answer.ends_with("edit it yourself in the window"))
          << answer;
      EXPECT_EQ(content(), before);
    };
    const auto refused_as_hidden = [&](const std::string& shown, const ruvo::Result<json, std::string>& answer) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_TRUE(answer.error().starts_with(shown + " is hidden from the assistant") &&
                  answer.error().ends_with("open it yourself in the window"))
          << answer.error();
    };
    refused_as_kept();
    if (row.masked.empty()) {
      if (before != "(none)") {
        // Readable where commands can read it.
        auto read = tool("read_file", {{"path", row.path}});
        if (ran) {
          ASSERT_TRUE(read) << read.error();
          refused_as_kept();
        } else {
          refused_as_hidden(row.path, read);
        }
      }
    } else {
      auto seen = run("cat " + row.path + "; ls -A " + row.masked, repo.path());
      if (seen) {
        EXPECT_EQ(printed(*seen).find(kPlanted), std::string::npos) << printed(*seen);
      }
      refused_as_hidden(row.path, tool("read_file", {{"path", row.path}}));
      refused_as_hidden(row.masked, tool("list_directory", {{"path", row.masked}}));
      const std::string parent = fs::path(row.masked).parent_path().string();
      auto listed = tool("list_directory", {{"path", parent}});
      if (ran) {
        ASSERT_TRUE(listed) << listed.error();
        for (const auto& entry : listed->at("files")) EXPECT_NE(entry.at("path"), row.masked) << listed->dump();
      } else {
        refused_as_hidden(parent.empty() ? "The repository's top folder" : parent, listed);
      }
      refused_as_kept();
    }

    // The rest of the work tree stays the assistant's, both ways (unless commands cannot run here at all).
    auto written = tool("write_file", {{"path", "src/new.c"}, {"content", "int x;\n"}});
    if (ran) {
      EXPECT_TRUE(written) << written.error();
      auto read = tool("read_file", {{"path", "README.md"}});
      EXPECT_TRUE(read) << read.error();
      auto ordinary = run("echo made > src/made.c", repo.path());
      ASSERT_TRUE(ordinary) << ordinary.error();
      EXPECT_EQ(read_file(repo.path() / "src/made.c"), "made\n");
    }
  }
}

// A masked folder that holds the work tree (a repository kept in the session's runtime folder) hides nothing of it:
// the work tree shows over the mask, so commands and file tools alike read and write its files.
TEST_F(CommandSandbox, AMaskThatHoldsTheWorkTreeHidesNothingOfIt) {
  const fs::path repository = runtime_.path() / "repo";
  ASSERT_EQ(ruvo::testing::run_command({"git", "init", "-q", repository.string()}).status, 0);
  write_file(repository / "README.md", "hello\n");
  auto ran = run("cat README.md && echo made > made.c", repository);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->at("stdout"), "hello\n") << printed(*ran);
  EXPECT_EQ(read_file(repository / "made.c"), "made\n");

  ruvo::files::FileService service{ruvo::files::default_refused_names()};
  service.set_project_root(fs::canonical(repository));
  ruvo::ai::CompleteReads reads;
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, json>>{
           {"list_directory", {{"path", ""}}},
           {"read_file", {{"path", "README.md"}}},
           {"write_file", {{"path", "README.md"}, {"content", "changed\n"}}},
           {"write_file", {{"path", "src/new.c"}, {"content", "int x;\n"}}}}) {
    auto answer = ruvo::ai::run_agent_tool(repository.string(), name, arguments, reads, service);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
  }
  EXPECT_EQ(read_file(repository / "README.md"), "changed\n");
}

// A setting that only mentions a name keeps nothing: git's arguments in an alias, a program's own words (git-lfs
// clean), an editor's option text, a variable's name. No empty folder appears for them, and the files stay writable both ways.
TEST_F(CommandSandbox, SettingsThatOnlyMentionANameKeepNothing) {
  repo_.write("src/main.c", "int main;\n");
  repo_.commit_all("first");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"alias.ds", "diff --stat src"},
           {"filter.lfs.clean", "git-lfs clean -- %f"},
           {"filter.lfs.process", "git-lfs filter-process"},
           {"core.editor", "vim -c 'set tw=72'"},
           {"core.pager", "$HOME/bin/pager -R"},
           {"user.name", "src"}}) {
    repo_.git({"config", name, value});
  }
  auto ran = run("ls -A && echo x > src/a.c && echo y > clean");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->at("code"), 0) << printed(*ran);
  EXPECT_EQ(ran->at("stdout"), ".git\nsrc\n") << printed(*ran);
  ruvo::files::FileService service{ruvo::files::default_refused_names()};
  service.set_project_root(fs::canonical(repo_.path()));
  ruvo::ai::CompleteReads reads;
  auto written = ruvo::ai::run_agent_tool(repo_.path().string(), "write_file",
                                          {{"path", "src/b.c"}, {"content", "int b;\n"}}, reads, service);
  EXPECT_TRUE(written) << written.error();
}

// A fork bomb, a memory hog and a filled /tmp or home folder end at their caps; the time limit is far away.
TEST_F(CommandSandbox, RunawayCommandsEndAtTheirCaps) {
  ruvo::terminal::set_test_command_limits(ruvo::terminal::CommandLimits{
      .processes = 64, .memory_bytes = 256 << 20, .tmp_bytes = 8 << 20, .home_bytes = 8 << 20});
  ruvo::terminal::set_test_command_time_limit(std::chrono::minutes(10));
  struct Runaway {
    const char* name;
    std::string command;
    std::string said;
  };
  // The fork bomb's sleeps carry a number of this process's own, so that no other test's sleeps count.
  const std::string bomb_sleep = "sleep " + std::to_string(::getpid()) + ".25";
  const std::vector<Runaway> runaways = {
      {"a fork bomb", "while " + bomb_sleep + " & do :; done", ""},
      {"a memory hog", "awk 'BEGIN { s = \"x\"; while (1) s = s s }'", ""},
      {"a filled /tmp", "head -c 64M /dev/zero > /tmp/big", "No space left on device"},
      {"a filled home folder", "head -c 64M /dev/zero > ~/big", "No space left on device"},
      {"a filled /dev/shm", "head -c 64M /dev/zero > /dev/shm/big", "No space left on device"},
  };
  for (const auto& runaway : runaways) {
    SCOPED_TRACE(runaway.name);
    auto ran = run(runaway.command);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->at("code"), 0) << printed(*ran);
    EXPECT_EQ(printed(*ran).find("timed out"), std::string::npos) << printed(*ran);
    EXPECT_NE(printed(*ran).find(runaway.said), std::string::npos) << printed(*ran);
  }
  ruvo::terminal::set_test_command_time_limit(std::nullopt);
  ruvo::terminal::set_test_command_limits(std::nullopt);
  EXPECT_TRUE(ruvo::testing::no_live_process_with(bomb_sleep));
}

TEST_F(CommandSandbox, NothingRunsWhereTheSandboxCannotStart) {
  // No bwrap on the PATH; then a bwrap that fails for real, run where new user namespaces are refused.
  TempDir without;
  TempDir failing;
  write_file(failing.path() / "bwrap",
             "#!/bin/sh\nexec /usr/bin/bwrap --unshare-user --disable-userns --bind / / --dev /dev --proc /proc "
             "/usr/bin/bwrap \"$@\"\n");
  fs::permissions(failing.path() / "bwrap", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/prlimit", failing.path() / "prlimit");
  struct Case {
    const char* name;
    fs::path path;
    std::string said;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", without.path(), "the program bwrap was not found. Install it (apt-get install bubblewrap)"},
           {"refused", failing.path(), "their sandbox could not start (bwrap: "},
       }) {
    SCOPED_TRACE(c.name);
    ruvo::Result<json, std::string> ran = std::unexpected(std::string());
    {
      const ScopedEnvironment path("PATH", c.path.string());
      ran = run("echo ran > ran.txt");
    }
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().find(c.said), std::string::npos) << ran.error();
    EXPECT_NE(ran.error().find("commands never run outside the sandbox"), std::string::npos) << ran.error();
    EXPECT_FALSE(fs::exists(repo_.path() / "ran.txt"));
  }
}

// The walk that finds what a path leads to, and stops at a link a command could re-point.
TEST(KeptPaths, AWalkStopsAtALinkInsideTheRootAndNamesWhatIsMissing) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(dir.path() / "a/b");
  fs::create_directories(dir.path() / "outside/target");
  fs::create_directory_symlink(dir.path() / "outside/target", dir.path() / "a/inner-link");
  struct Walk {
    std::string path;
    std::string existing;
    std::string missing;
    std::optional<std::string> link;
  };
  for (const auto& walk : std::vector<Walk>{
           {root + "/a/b", root + "/a/b", "", std::nullopt},
           {root + "/a/./b/../b/c/d", root + "/a/b", "c/d", std::nullopt},
           {root + "/a/c/../../x", root, "x", std::nullopt},
           {root + "/a/inner-link/x", root + "/a", "", root + "/a/inner-link"},
       }) {
    SCOPED_TRACE(walk.path);
    const auto found = ruvo::terminal::walk_path(walk.path, root + "/a");
    EXPECT_EQ(found.link, walk.link);
    if (!walk.link) {
      EXPECT_EQ(found.existing, walk.existing);
      EXPECT_EQ(found.missing, walk.missing);
    }
  }
  // Outside the root a link is followed.
  const auto followed = ruvo::terminal::walk_path(root + "/a/inner-link/x", root + "/b");
  EXPECT_FALSE(followed.link);
  EXPECT_EQ(followed.full(), root + "/outside/target/x");
}

// cgroup v2 as a systemd desktop session hands it down: a folder beside the program's own group, with both caps,
// made only where the controllers are handed down and the user may write. The folders stand in for cgroupfs.
TEST(CommandCgroup, AGroupIsMadeBesideTheProgramsOwnWhereTheControllersAreHandedDown) {
  TempDir root;
  const fs::path slice = root.path() / "user.slice" / "app.slice";
  fs::create_directories(slice / "app-ruvo.scope");
  write_file(slice / "cgroup.procs", "");
  const std::string mounts = "30 25 0:26 / " + root.path().string() +
                             " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const ruvo::terminal::CgroupSystem system{.own_groups = "0::/user.slice/app.slice/app-ruvo.scope\n",
                                            .mounts = mounts};
  const ruvo::terminal::CommandLimits limits{.processes = 64, .memory_bytes = 1 << 30};

  write_file(slice / "cgroup.subtree_control", "cpu io\n");
  EXPECT_FALSE(ruvo::terminal::CommandCgroup::create(limits, system));

  write_file(slice / "cgroup.subtree_control", "cpu io memory pids\n");
  auto group = ruvo::terminal::CommandCgroup::create(limits, system);
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->caps_processes());
  EXPECT_TRUE(group->caps_memory());
  ASSERT_EQ(group->folders().size(), 1u);
  const fs::path made = group->folders()[0];
  EXPECT_EQ(made.parent_path(), slice);
  EXPECT_EQ(read_file(made / "pids.max"), "64");
  EXPECT_EQ(read_file(made / "memory.max"), "1073741824");
  EXPECT_EQ(group->procs_files(), std::vector<std::string>{(made / "cgroup.procs").string()});
}

}  // namespace

// What a program killed during a command made is swept by the next that takes the turn, once the killed program's
// sandbox has ended: its keeper is recorded, and a placeholder stays while it runs.
TEST(SandboxLock, ASweepWaitsForTheSandboxOfAKilledProgram) {
  TempDir data;
  const ScopedEnvironment environment("XDG_DATA_HOME", data.path().string());
  const fs::path folder = data.path() / "com.ruvo.vevudo" / "sandbox";
  const fs::path placeholder = data.path() / "hooks";
  fs::create_directories(folder);
  fs::create_directories(placeholder);
  struct stat info{};
  ASSERT_EQ(::lstat(placeholder.c_str(), &info), 0);

  ruvo::platform::ProcessOptions options;
  options.program = "sleep";
  options.args = {"1000"};
  auto keeper = ruvo::platform::spawn_process(options);
  ASSERT_TRUE(keeper);
  std::string stat = read_file("/proc/" + std::to_string(keeper->pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) fields >> start;
  // The journal as the killed program left it: the placeholder made, then its sandbox's keeper.
  using namespace std::string_literals;
  write_file(folder / "made", "M\0"s + placeholder.string() + "\0"s + std::to_string(info.st_dev) + "\0"s +
                                  std::to_string(info.st_ino) + "\0K\0"s + std::to_string(keeper->pid()) + "\0"s +
                                  start + "\0"s);

  const ruvo::testing::LogCapture log("ruvo_vevudo::terminal=debug");
  std::jthread next([] {
    auto lock = ruvo::terminal::SandboxLock::take({});
    ASSERT_TRUE(lock && *lock);
  });
  ASSERT_TRUE(ruvo::testing::eventually(
      [&] { return log.text().find("The sweep waits for the sandbox of a program that ended") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(placeholder));
  (void)keeper->kill_and_reap();
  next.join();
  EXPECT_FALSE(fs::exists(placeholder));
  EXPECT_EQ(fs::file_size(folder / "made"), 0u);
}
