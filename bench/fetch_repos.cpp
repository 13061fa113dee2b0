#include "fetch_repos.hpp"

#include <fmt/core.h>

#include "bench_repo.hpp"

namespace ruvo::bench {
namespace {

// Commits `first` .. `last` (inclusive) on main, each rewriting one file; the first commit of all starts the branch.
std::string commit_stream(int first, int last, const FetchShape& shape) {
  std::string stream;
  for (int n = first; n <= last; ++n) {
    const std::string content = fmt::format("line of commit {}\nfile {}\n", n, n % shape.files);
    const std::string message = fmt::format("commit {}\n", n);
    stream += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.com> {} +0000\ndata {}\n{}",
                          1700000000 + n, message.size(), message);
    if (n == first && first > 1) stream += "from refs/heads/main^0\n";
    stream += fmt::format("M 100644 inline dir{}/file{}.txt\ndata {}\n{}\n", n % 20, n % shape.files, content.size(), content);
  }
  return stream + "done\n";
}

}  // namespace

void generate_fetch_repositories(const fs::path& dir, const FetchShape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(dir.string() + " exists already");
  fs::create_directories(dir);
  const std::string served = (dir / "served.git").string();
  const std::string behind = (dir / "behind").string();
  run_checked({"git", "init", "-q", "--bare", "-b", "main", served});
  run_checked({"git", "--git-dir=" + served, "fast-import", "--quiet", "--done"}, commit_stream(1, shape.base_commits, shape));
  run_checked({"git", "clone", "-q", "--no-local", served, behind});
  run_checked({"git", "--git-dir=" + served, "fast-import", "--quiet", "--done"},
              commit_stream(shape.base_commits + 1, shape.base_commits + shape.new_commits, shape));
  // Served as a daemon would serve a real project: one pack.
  run_checked({"git", "--git-dir=" + served, "repack", "-a", "-d", "-q"});
}

}  // namespace ruvo::bench
