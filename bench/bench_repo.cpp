#include "bench_repo.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <git2.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/core.h>


namespace ruvo::bench {

void isolate_environment(const fs::path& home) {
  fs::create_directories(home / ".config");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) unsetenv(name);
  git_libgit2_init();
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, (home / "no-system").c_str());
  }
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home / ".config/git").c_str());
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
  platform::ProcessOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  auto output = platform::run_process(options, input);
  if (!output) throw std::runtime_error("cannot start " + argv[0] + ": " + output.error().message());
  return ProcessResult{output->status.code, std::move(output->out), std::move(output->err)};
}

std::string run_checked(const std::vector<std::string>& argv, const std::string& input) {
  auto result = run_process(argv, input);
  if (result.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(fmt::format("{}failed ({}): {}", line, result.status, result.err));
  }
  return result.out;
}

std::string file_path(int folder, int file) { return fmt::format("d{:04}/f{:02}.txt", folder, file); }

std::string file_content(const std::string& path, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += fmt::format("{} line {:02}: the quick brown fox jumps\n", path, i);
  return out;
}

void generate_repository(const fs::path& dir, const Shape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  run_checked({"git", "-C", repo, "config", "user.name", "Bench"});
  run_checked({"git", "-C", repo, "config", "user.email", "bench@example.com"});

  std::string stream;
  std::string tree_lines;
  int mark = 0;
  for (int folder = 0; folder < shape.folders; ++folder) {
    for (int file = 0; file < shape.files_per_folder; ++file) {
      const std::string path = file_path(folder, file);
      const std::string content = file_content(path, shape.lines_per_file);
      ++mark;
      stream += fmt::format("blob\nmark :{}\ndata {}\n", mark, content.size());
      stream += content;
      stream += '\n';
      tree_lines += fmt::format("M 100644 :{} {}\n", mark, path);
    }
  }
  const std::string message = "Generated tree\n";
  stream += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata {}\n{}",
                        message.size(), message);
  stream += tree_lines;
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  // One checkout writes every file and an index with their stat data.
  run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});
}

std::string branch_name(int index) { return fmt::format("b{:05}", index); }
int branch_ahead(int index) { return 1 + index % 3; }
int branch_behind(int index) { return 1 + (index / 3) % 3; }

void generate_branch_repository(const fs::path& dir, int branches) {
  if (fs::exists(dir)) throw std::runtime_error(fmt::format("{} exists already", dir.string()));
  fs::create_directories(dir);
  const std::string repo = dir.string();
  run_checked({"git", "init", "-q", "-b", "main", repo});
  run_checked({"git", "-C", repo, "config", "user.name", "Bench"});
  run_checked({"git", "-C", repo, "config", "user.email", "bench@example.com"});
  run_checked({"git", "-C", repo, "remote", "add", "origin", (dir.parent_path() / "origin.git").string()});

  std::string stream;
  int mark = 1;
  auto commit = [&](const std::string& ref, int from, const std::string& message) {
    ++mark;
    stream += fmt::format("commit {}\nmark :{}\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata {}\n{}\n",
                          ref, mark, message.size(), message);
    if (from > 0) stream += fmt::format("from :{}\n", from);
    stream += '\n';
    return mark;
  };
  const std::string readme = "branch benchmark\n";
  stream += fmt::format("blob\nmark :1\ndata {}\n{}\n", readme.size(), readme);
  ++mark;
  const int base = mark;
  stream += fmt::format(
      "commit refs/heads/main\nmark :{}\ncommitter Bench <bench@example.com> 1700000000 +0000\ndata 5\nbase\n"
      "M 100644 :1 README\n\n",
      base);
  std::string config;
  for (int i = 0; i < branches; ++i) {
    const std::string name = branch_name(i);
    int local = base;
    for (int k = 0; k < branch_ahead(i); ++k) {
      local = commit("refs/heads/" + name, local, fmt::format("{} local {}\n\nBody of the commit.\n", name, k));
    }
    int remote = base;
    for (int k = 0; k < branch_behind(i); ++k) {
      remote = commit("refs/remotes/origin/" + name, remote, fmt::format("{} upstream {}\n", name, k));
    }
    config += fmt::format("[branch \"{}\"]\n\tremote = origin\n\tmerge = refs/heads/{}\n", name, name);
  }
  stream += "done\n";
  run_checked({"git", "-C", repo, "fast-import", "--quiet", "--done"}, stream);
  run_checked({"git", "-C", repo, "reset", "-q", "--hard", "main"});

  // Thousands of `git config` runs would take minutes; the entries are appended as git writes them.
  std::ofstream out(dir / ".git" / "config", std::ios::binary | std::ios::app);
  out << config;
  if (!out) throw std::runtime_error("cannot append the branch configuration");
}

}  // namespace ruvo::bench
