#pragma once
// The fetch benchmark's repositories: a bare repository to serve and a clone of it that is many commits behind.
#include <filesystem>

namespace ruvo::bench {

struct FetchShape {
  int base_commits = 200;     // history the clone already has
  int new_commits = 20000;    // commits the served repository has beyond it
  int files = 500;            // each commit rewrites one of these files
};

// Creates `dir`/served.git and `dir`/behind (whose origin is served.git by path); `dir` must not exist yet. Each
// history goes in through one `git fast-import` stream.
void generate_fetch_repositories(const std::filesystem::path& dir, const FetchShape& shape);

}  // namespace ruvo::bench
