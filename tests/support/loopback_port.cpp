#include "support/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include "support/eventually.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace ruvo::testing {

namespace {

// Binds a socket to a port the system chooses on 127.0.0.1; returns the socket and the port.
std::pair<int, int> bind_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("could not create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("could not bind a loopback port");
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

int closed_loopback_port() {
  // The socket stays bound (and never listens) until the process ends: connections are refused, and no server of
  // this or a parallel test can be given the port in the meantime.
  static std::mutex mutex;
  static std::vector<int> held;
  auto [fd, port] = bind_loopback_port();
  std::lock_guard lock(mutex);
  held.push_back(fd);
  return port;
}

int free_loopback_port() {
  auto [fd, port] = bind_loopback_port();
  ::close(fd);
  return port;
}

HeldLoopbackPort::HeldLoopbackPort() { std::tie(fd_, port_) = bind_loopback_port(); }

HeldLoopbackPort::~HeldLoopbackPort() { release(); }

void HeldLoopbackPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UnansweredLoopbackPort::UnansweredLoopbackPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("could not create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("could not listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
  // Connections nobody accepts fill the queue (a backlog of 0 still holds one).
  for (int& filler : fillers_) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler >= 0) (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The queue fills once a filler's handshake is done; only then is a further connection certain to go unanswered.
  // For a listener the kernel reports the queue's length as "unacked" and its limit as "sacked".
  const bool full = eventually([this] {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked > info.tcpi_sacked;
  });
  if (!full) {
    close_sockets();
    throw std::runtime_error("the loopback accept queue did not fill");
  }
}

UnansweredLoopbackPort::~UnansweredLoopbackPort() { close_sockets(); }

void UnansweredLoopbackPort::close_sockets() {
  for (int& filler : fillers_) {
    if (filler >= 0) ::close(filler);
    filler = -1;
  }
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace ruvo::testing
