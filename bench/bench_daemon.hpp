#pragma once
// A git daemon on 127.0.0.1 for the network benchmarks, serving every repository under a base folder; stopped when it
// goes out of scope. The transfer drivers also reach the same repositories through git's local transport.
#include <filesystem>
#include <optional>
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

// How a transfer driver reaches the served repositories: the daemon, a file:// URL or a plain path.
enum class Transport { git, file, path };

// The driver's TRANSPORT argument ("git", "file" or "path" at argv[`index`]; git when absent); none, after printing
// why, for anything else.
std::optional<Transport> transport_argument(int argc, char** argv, int index);
const char* transport_name(Transport transport);

// The address of repository `name` (`repo` on disk, under the daemon's base) over `transport`.
std::string transport_url(Transport transport, const Daemon& daemon, const std::string& name,
                          const std::filesystem::path& repo);

// Processor time (user + system) of this process and of its reaped children so far: the difference around one side
// of a round is that side's processor time, git children included.
double processor_seconds();

// "peak RSS: this process N MB, largest child N MB" (children: every git either side started).
std::string peak_memory_text();

}  // namespace ruvo::bench
