// ruvo-bench-make-repo DIR [FOLDERS FILES_PER_FOLDER]: generates the benchmark repository (by default 2,000 folders
// of 50 files each, 100,000 files).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>

#include "bench_repo.hpp"

// Parses the arguments into a shape, isolates the environment, then times the generation alone and
// reports it; an exception from either step becomes a message on stderr and exit status 1, while
// bad usage gives 2.
int main(int argc, char** argv) {
  // The two counts come as a pair, so DIR with FOLDERS alone is refused.
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR [FOLDERS FILES_PER_FOLDER]\n", argv[0]);
    return 2;
  }
  ruvo::bench::Shape shape;
  if (argc == 4) {
    shape.folders = std::atoi(argv[2]);
    shape.files_per_folder = std::atoi(argv[3]);
  }
  const ruvo::bench::fs::path dir = ruvo::bench::fs::absolute(argv[1]);
  try {
    // The home folder is DIR's sibling, outside the generated tree: /tmp/repo gets /tmp/repo-home.
    ruvo::bench::isolate_environment(dir.parent_path() / (dir.filename().string() + "-home"));
    const auto start = std::chrono::steady_clock::now();
    ruvo::bench::generate_repository(dir, shape);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print("generated {} files in {} folders at {} in {:.1f} s\n", shape.folders * shape.files_per_folder,
               shape.folders, dir.string(), took.count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
