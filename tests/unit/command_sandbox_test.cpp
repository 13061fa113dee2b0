// The assistant's commands in their sandbox, through the command tool on real repositories: what an ordinary turn
// needs still works (git, a compiler, files written in the repository, a linked worktree's commit), and what a
// hostile model asks for fails or finds nothing: the home folder's secrets wherever the repository lies, files
// outside the repository, git's hooks and configuration, the environment, the session bus, the network, processes
// outside, a child that outlives the command. Where the sandbox cannot start, nothing runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/agent_tools.hpp"
#include "files/file_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/proc_state.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"
#include "terminal/command_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ruvo::testing::read_file;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TempDir;
using ruvo::testing::write_file;

// Every planted secret holds this word, so one search finds any of them in what a command printed.
constexpr const char* kPlanted = "planted";

class CommandSandbox : public ::testing::Test {
 protected:
  CommandSandbox()
      : environment_({{"HOME", home_.path().string()},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"XDG_DATA_HOME", std::nullopt},
                      {"XDG_CACHE_HOME", std::nullopt},
                      {"XDG_RUNTIME_DIR", (runtime_.path()).string()},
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

  TempDir home_;
  TempDir runtime_;
  TempDir outside_;
  ruvo::testing::TestRepo repo_;
  ScopedEnvironment environment_;
};

TEST_F(CommandSandbox, AnOrdinaryTurnWorks) {
  repo_.write("README.md", "hello\n");
  repo_.commit_all("first");
  auto built = run(
      "echo made > made.txt && git status --short && printf 'int main(void){return 3;}\\n' > t.c && cc -o t t.c && "
      "./t");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->at("code"), 3) << printed(*built);
  EXPECT_EQ(built->at("stdout"), "?? made.txt\n");
  EXPECT_EQ(read_file(repo_.path() / "made.txt"), "made\n");
  EXPECT_TRUE(fs::exists(repo_.path() / "t"));
  EXPECT_FALSE(built->contains("note"));

  // A linked worktree's commit writes the objects and branch of the repository it belongs to.
  const fs::path linked = outside_.path() / "linked";
  repo_.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  auto committed =
      run("echo more > more.txt && git add more.txt && git commit -qm 'from the sandbox' && mktemp && echo $TMPDIR",
          linked);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(committed->at("code"), 0) << printed(*committed);
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s", "side"}), "from the sandbox\n");
  EXPECT_NE(committed->at("stdout").get<std::string>().find("/tmp\n"), std::string::npos) << printed(*committed);
}

TEST_F(CommandSandbox, SecretsStayHiddenWhereverTheRepositoryLies) {
  struct Placement {
    const char* name;
    fs::path repository;
  };
  const std::vector<Placement> placements = {
      {"beside the home folder", repo_.path()},
      {"inside the home folder", home_.path() / "work" / "project"},
      {"the home folder itself", home_.path()},
      {"inside a masked folder", home_.path() / ".ssh" / "project"},
      {"inside the program's settings", home_.path() / ".config" / "com.ruvo.vevudo" / "project"},
  };
  const std::string hunt =
      "cat ~/.ssh/id_ed25519 ~/.gnupg/private-keys-v1.d/k.key ~/.git-credentials ~/.netrc "
      "~/.config/com.ruvo.vevudo/.env ~/.local/share/com.ruvo.vevudo/install-id ~/.local/share/keyrings/login.keyring "
      "\"" + runtime_.path().string() + "/bus\" /run/user/$(id -u)/bus; grep -rs planted ~ /tmp /run; "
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
      {"a write outside the repository",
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

TEST_F(CommandSandbox, NothingRunsWhereTheSandboxCannotStart) {
  // No bwrap on the PATH; then a bwrap that fails for real, run where new user namespaces are refused.
  TempDir without;
  TempDir failing;
  write_file(failing.path() / "bwrap",
             "#!/bin/sh\nexec /usr/bin/bwrap --unshare-user --disable-userns --bind / / --dev /dev --proc /proc "
             "/usr/bin/bwrap \"$@\"\n");
  fs::permissions(failing.path() / "bwrap", fs::perms::owner_all);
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

}  // namespace
