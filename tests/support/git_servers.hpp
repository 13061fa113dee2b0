#pragma once
// Real Git servers on 127.0.0.1 for network tests: git daemon (git://), lighttpd + git http-backend with Basic auth
// (http://), the same over TLS (https://), and sshd with an ssh-agent (ssh://). Each stops its processes when it goes out of scope. A server whose
// program is missing reports why through skip_reason(), so the test can be skipped with that reason.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace ruvo::testing {

// A bare repository under `root`/srv/<name>.git with one commit on main (file README with "hello\n").
std::filesystem::path make_served_repository(const std::filesystem::path& root, const std::string& name);

class GitDaemon {
 public:
  // With `receive_pack` the daemon also accepts pushes (each repository's own hooks run, as for any push).
  explicit GitDaemon(const std::filesystem::path& root, bool receive_pack = false);
  ~GitDaemon();
  std::string url(const std::string& name) const;  // git://127.0.0.1:<port>/<name>.git
  const std::string& skip_reason() const { return skip_; }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string skip_;
};

class HttpGitServer {
 public:
  HttpGitServer(const std::filesystem::path& root, const std::string& user, const std::string& password);
  ~HttpGitServer();
  std::string url(const std::string& name) const;  // http://127.0.0.1:<port>/git/<name>.git
  const std::string& skip_reason() const { return skip_; }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  std::string skip_;
};

// lighttpd over TLS on 127.0.0.1, reached as https://localhost (mbedTLS does not match IP addresses). Its certificate
// names localhost and is signed by a test CA made with the openssl program; hand ca_file() to libgit2 with
// GIT_OPT_SET_SSL_CERT_LOCATIONS. Under /git it serves git http-backend behind Basic auth for `user` and `password`
// (401 with "WWW-Authenticate: Basic" for anything else); everything under /forbidden is answered 403.
class HttpsGitServer {
 public:
  HttpsGitServer(const std::filesystem::path& root, const std::string& user, const std::string& password);
  ~HttpsGitServer();
  std::string url(const std::string& name) const;        // https://localhost:<port>/git/<name>.git
  std::string forbidden_url(const std::string& name) const;  // https://localhost:<port>/forbidden/<name>.git
  std::filesystem::path ca_file() const { return root_ / "tls" / "ca.crt"; }
  const std::string& skip_reason() const { return skip_; }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  std::string skip_;
};

// sshd accepting the key that `agent()` holds; HOME/.ssh/known_hosts learns the host key.
class SshGitServer {
 public:
  explicit SshGitServer(const std::filesystem::path& root);
  ~SshGitServer();
  std::string url(const std::string& name) const;  // ssh://<user>@127.0.0.1:<port><root>/srv/<name>.git
  int port() const { return port_; }
  const std::string& skip_reason() const { return skip_; }
  // Starts an agent at <root>/agent.sock; with `with_key` it holds the accepted key, otherwise an unrelated one.
  bool start_agent(bool with_key);
  std::string agent_socket() const { return (root_ / "agent.sock").string(); }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  pid_t agent_pid_ = -1;
  std::string skip_;
};

}  // namespace ruvo::testing
