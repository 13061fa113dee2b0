#pragma once
// A git daemon on 127.0.0.1 for the network benchmarks, serving every repository under a base folder; stopped when it
// goes out of scope.
#include <filesystem>
#include <string>

namespace ruvo::bench {

class Daemon {
 public:
  // Waits until `probe` (a repository name under `base`, without ".git") answers ls-remote. With `receive_pack` the
  // daemon also accepts pushes.
  Daemon(const std::filesystem::path& base, const std::filesystem::path& pid_file, const std::string& probe,
         bool receive_pack = false);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  std::string url(const std::string& name) const;  // git://127.0.0.1:<port>/<name>.git

 private:
  std::filesystem::path pid_file_;
  int port_ = 0;
};

}  // namespace ruvo::bench
