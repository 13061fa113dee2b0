#pragma once
// The fetch benchmark's repositories: a bare repository to serve and a clone of it that is many commits behind.
#include <filesystem>
#include <string>

namespace ruvo::bench {

struct FetchShape {
  int base_commits = 200;     // history the clone already has
  int new_commits = 20000;    // commits the served repository has beyond it
  int files = 500;            // each commit rewrites one of these files
};

// Creates `dir`/served.git and `dir`/behind (whose origin is served.git by path); `dir` must not exist yet. Each
// history goes in through one `git fast-import` stream.
void generate_fetch_repositories(const std::filesystem::path& dir, const FetchShape& shape);

// A git daemon on 127.0.0.1 serving the repositories below `base` until it is destroyed; waits until it answers for
// "served".
class ServingDaemon {
 public:
  ServingDaemon(const std::filesystem::path& base, const std::filesystem::path& pid_file);
  ~ServingDaemon();
  ServingDaemon(const ServingDaemon&) = delete;
  ServingDaemon& operator=(const ServingDaemon&) = delete;
  std::string url(const std::string& name) const;

 private:
  std::filesystem::path pid_file_;
  int port_ = 0;
};

}  // namespace ruvo::bench
