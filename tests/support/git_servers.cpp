/*
 * Starts git daemon, lighttpd and sshd on free loopback ports to serve the bare repositories that
 * make_served_repository puts under root/srv. A constructor prepares what its server needs,
 * launches the program, which detaches, and polls the port. A failed start is described in skip_;
 * an empty skip_ after construction means the port accepted a connection. Detached servers are no
 * longer children of the test, so their pid files tell the destructors which process gets SIGTERM.
 * Both lighttpd servers use the same file names below their root, so two that run at once need
 * different roots.
 */
#include "support/git_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace ruvo::testing {
namespace fs = std::filesystem;
namespace {

bool program_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Only connects and hangs up, without sending a byte. If socket() fails, connect() on -1 fails as
// well and the port counts as closed.
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port goes out in network byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// Makes up to 500 tries with 10 ms between them, so a server that never listens costs about 5
// seconds, while a ready one returns at the first try.
bool wait_for_port(int port) {
  for (int i = 0; i < 500; ++i) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The daemon may create its pid file late or fill it after creating it, so each try opens the file
// afresh and accepts only a positive number. After about 5 seconds the result is -1, which
// ~GitDaemon takes as nothing to stop.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Reads the file once and does nothing when it is missing, so destructors can call it after a
// start that was skipped. The check for a positive pid matters: kill() with 0 signals the caller's
// own process group, and with -1 every process it may signal.
void stop_pid_file(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace

// The commit is made in a work tree first, because a bare repository has none, and then cloned.
// The name "demo" gives root/work-demo and root/srv/demo.git; the URLs of all servers here are
// built for that second place.
fs::path make_served_repository(const fs::path& root, const std::string& name) {
  const fs::path work = root / ("work-" + name);
  const fs::path bare = root / "srv" / (name + ".git");
  fs::create_directories(root / "srv");
  run_command({"git", "init", "-q", "-b", "main", work.string()});
  write_file(work / "README", "hello\n");
  run_command({"git", "-C", work.string(), "add", "README"});
  // The identity is given on the command line, so the commit does not depend on the git
  // configuration of the machine.
  run_command({"git", "-C", work.string(), "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  run_command({"git", "clone", "-q", "--bare", work.string(), bare.string()});
  // With this setting git http-backend accepts pushes to the repository whether or not the web
  // server passes on a user name.
  run_command({"git", "-C", bare.string(), "config", "http.receivepack", "true"});
  return bare;
}

GitDaemon::GitDaemon(const fs::path& root, bool receive_pack) : root_(root) {
  port_ = free_loopback_port();
  const fs::path pid_file = root_ / "git-daemon.pid";
  // --base-path turns the URL path /demo.git into root/srv/demo.git, and --export-all serves
  // repositories that have no git-daemon-export-ok file.
  std::vector<std::string> command = {"git", "daemon", "--reuseaddr", "--base-path=" + (root_ / "srv").string(),
                                      "--export-all", "--listen=127.0.0.1", "--port=" + std::to_string(port_),
                                      "--detach", "--pid-file=" + pid_file.string()};
  if (receive_pack) command.push_back("--enable=receive-pack");
  // The directory argument limits the daemon to repositories below it.
  command.push_back((root_ / "srv").string());
  auto started = run_command(command);
  // With --detach the command returns while the daemon runs on, so its status shows early errors
  // only. Whether the daemon serves is settled by the port check below.
  if (started.status != 0) {
    skip_ = "git daemon could not start: " + started.err;
    return;
  }
  pid_ = read_pid(pid_file);
  if (!wait_for_port(port_)) skip_ = "git daemon did not listen";
}

GitDaemon::~GitDaemon() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::string GitDaemon::url(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + name + ".git";
}

namespace {

// lighttpd serving git http-backend under /git behind Basic auth; `extra` is appended to the configuration.
std::string lighttpd_config(const fs::path& root, int port, const std::string& modules, const std::string& extra) {
  const std::string backend = "/usr/lib/git-core/git-http-backend";
  // alias.url maps /git to the backend program, and the empty cgi.assign pattern runs it for every
  // path there. A request for /git/demo.git/info/refs leaves /demo.git/info/refs for the backend,
  // which looks it up below GIT_PROJECT_ROOT. `modules` lands inside the list's parentheses, so a
  // non-empty value must begin with a comma; `extra` follows the closed /git block and applies to
  // the whole server.
  return "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_setenv\", \"mod_cgi\"" + modules +
         " )\n"
         "server.bind = \"127.0.0.1\"\n"
         "server.port = " + std::to_string(port) + "\n"
         "server.document-root = \"" + (root / "www").string() + "\"\n"
         "server.pid-file = \"" + (root / "lighttpd.pid").string() + "\"\n"
         "server.errorlog = \"" + (root / "lighttpd-error.log").string() + "\"\n"
         // A refused password is answered at once: the wrong-password test sees every replay quickly.
         "server.feature-flags += ( \"auth.delay-invalid-creds\" => \"disable\" )\n"
         "alias.url += ( \"/git\" => \"" + backend + "\" )\n"
         "$HTTP[\"url\"] =~ \"^/git\" {\n"
         "  cgi.assign = ( \"\" => \"\" )\n"
         "  setenv.add-environment = ( \"GIT_PROJECT_ROOT\" => \"" + (root / "srv").string() +
         "\", \"GIT_HTTP_EXPORT_ALL\" => \"\" )\n"
         "  auth.backend = \"plain\"\n"
         "  auth.backend.plain.userfile = \"" + (root / "users.plain").string() + "\"\n"
         "  auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"git\", \"require\" => \"valid-user\" ) )\n"
         "}\n" + extra;
}

// Writes the configuration and starts lighttpd (it detaches); the reason it could not serve, or "".
std::string start_lighttpd(const fs::path& root, int port, const std::string& user, const std::string& password,
                           const std::string& modules, const std::string& extra) {
  if (!program_exists("/usr/sbin/lighttpd")) return "lighttpd is not installed (scripts/setup.sh installs it)";
  // lighttpd refuses to start when its document root does not exist.
  fs::create_directories(root / "www");
  write_file(root / "users.plain", user + ":" + password + "\n");
  write_file(root / "lighttpd.conf", lighttpd_config(root, port, modules, extra));
  auto started = run_command({"/usr/sbin/lighttpd", "-f", (root / "lighttpd.conf").string()});
  if (started.status != 0) return "lighttpd could not start: " + started.err;
  if (!wait_for_port(port)) return "lighttpd did not listen";
  return "";
}

// A test CA and a certificate for localhost signed by it, both made with the openssl program; "" when done.
std::string make_localhost_certificate(const fs::path& dir) {
  if (!program_exists("/usr/bin/openssl")) return "openssl is not installed";
  fs::create_directories(dir);
  const auto in = [&dir](const char* name) { return (dir / name).string(); };
  // The order counts: the first step makes the CA, the second the server key and request, and the
  // third signs the request with the CA's key. -nodes leaves the keys unencrypted, so no program
  // stops to ask for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       in("ca.key"), "-out", in("ca.crt"), "-days", "2", "-subj", "/CN=Ruvo Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       in("server.key"), "-out", in("server.csr"), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", in("server.csr"), "-CA", in("ca.crt"), "-CAkey", in("ca.key"),
       "-CAcreateserial", "-out", in("server.crt"), "-days", "2", "-extfile", in("server.ext")},
  };
  // Has to be written before the loop, because the third step reads it through -extfile.
  write_file(dir / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  for (const auto& step : steps) {
    auto made = run_command(step);
    if (made.status != 0) return "openssl could not make the test certificate: " + made.err;
  }
  // The configuration sets ssl.pemfile and no separate key file, so certificate and key must be in
  // one file.
  write_file(dir / "server.pem", read_file(dir / "server.crt") + read_file(dir / "server.key"));
  return "";
}

}  // namespace

HttpGitServer::HttpGitServer(const fs::path& root, const std::string& user, const std::string& password) : root_(root) {
  port_ = free_loopback_port();
  skip_ = start_lighttpd(root_, port_, user, password, "", "");
}

HttpGitServer::~HttpGitServer() { stop_pid_file(root_ / "lighttpd.pid"); }

std::string HttpGitServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/git/" + name + ".git";
}

HttpsGitServer::HttpsGitServer(const fs::path& root, const std::string& user, const std::string& password)
    : root_(root) {
  // A configuration that loads a missing module would keep lighttpd from starting, so this check
  // comes first and can name the package to install.
  if (!fs::exists("/usr/lib/lighttpd/mod_openssl.so")) {
    skip_ = "lighttpd's mod_openssl is not installed (scripts/setup.sh installs lighttpd-mod-openssl)";
    return;
  }
  if (skip_ = make_localhost_certificate(root_ / "tls"); !skip_.empty()) return;
  port_ = free_loopback_port();
  // The leading comma continues the module list in lighttpd_config. mod_access provides
  // url.access-deny, whose empty suffix matches every path.
  skip_ = start_lighttpd(root_, port_, user, password, ", \"mod_access\", \"mod_openssl\"",
                         "ssl.engine = \"enable\"\n"
                         "ssl.pemfile = \"" + (root_ / "tls" / "server.pem").string() + "\"\n"
                         "$HTTP[\"url\"] =~ \"^/forbidden\" {\n  url.access-deny = ( \"\" )\n}\n");
}

HttpsGitServer::~HttpsGitServer() { stop_pid_file(root_ / "lighttpd.pid"); }

std::string HttpsGitServer::url(const std::string& name) const {
  return "https://localhost:" + std::to_string(port_) + "/git/" + name + ".git";
}

// The path lies outside /git, so the answer is 403 with no request for a password before it.
std::string HttpsGitServer::forbidden_url(const std::string& name) const {
  return "https://localhost:" + std::to_string(port_) + "/forbidden/" + name + ".git";
}

SshGitServer::SshGitServer(const fs::path& root) : root_(root) {
  if (!program_exists("/usr/sbin/sshd")) {
    skip_ = "sshd is not installed (scripts/setup.sh installs openssh-server)";
    return;
  }
  port_ = free_loopback_port();
  fs::create_directories("/run/sshd");
  const fs::path keys = root_ / "ssh";
  fs::create_directories(keys);
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "host_key").string()});
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "client_key").string()});
  // This key is never put into authorized_keys, so sshd refuses an agent that holds only this one.
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "other_key").string()});
  fs::copy_file(keys / "client_key.pub", keys / "authorized_keys", fs::copy_options::overwrite_existing);
  write_file(keys / "sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (keys / "host_key").string() +
                 "\nPidFile " + (keys / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                 (keys / "authorized_keys").string() +
                 "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                 "UsePAM no\nStrictModes no\n");
  auto started = run_command({"/usr/sbin/sshd", "-f", (keys / "sshd_config").string(), "-E", (keys / "sshd.log").string()});
  if (started.status != 0 || !wait_for_port(port_)) {
    skip_ = "sshd could not start: " + started.err;
    return;
  }
  // libssh2 checks the host key against HOME/.ssh/known_hosts itself.
  const fs::path known_hosts = fs::path(std::getenv("HOME")) / ".ssh" / "known_hosts";
  fs::create_directories(known_hosts.parent_path());
  // The scan needs a listening sshd, so it comes after the port check. Its output is appended,
  // which keeps the entries known_hosts already has.
  auto scanned = run_command({"ssh-keyscan", "-p", std::to_string(port_), "-t", "ed25519", "127.0.0.1"});
  std::ofstream(known_hosts, std::ios::app) << scanned.out;
}

SshGitServer::~SshGitServer() {
  stop_pid_file(root_ / "ssh" / "sshd.pid");
  if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
}

// root_ must be absolute, since its leading slash ends the port: port 40022, root /tmp/t and name
// "demo" end the URL in :40022/tmp/t/srv/demo.git.
std::string SshGitServer::url(const std::string& name) const {
  return "ssh://root@127.0.0.1:" + std::to_string(port_) + (root_ / "srv" / (name + ".git")).string();
}

bool SshGitServer::start_agent(bool with_key) {
  const std::string socket = agent_socket();
  auto started = run_command({"ssh-agent", "-a", socket});
  const auto pos = started.out.find("SSH_AGENT_PID=");
  if (started.status != 0 || pos == std::string::npos) return false;
  // "SSH_AGENT_PID=" has 14 characters, and atoi stops at the semicolon: "SSH_AGENT_PID=4242;
  // export" gives 4242.
  agent_pid_ = std::atoi(started.out.c_str() + pos + 14);
  // ssh-add finds the agent through this variable, so it must be set before the call below.
  setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  const fs::path key = root_ / "ssh" / (with_key ? "client_key" : "other_key");
  return run_command({"ssh-add", "-q", key.string()}).status == 0;
}

}  // namespace ruvo::testing
