#include "bench_repo.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <git2.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace ruvo::bench
