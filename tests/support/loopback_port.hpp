#pragma once
// Ports on 127.0.0.1 for tests that start their own servers or need a refused connection.

namespace ruvo::testing {

// A loopback port on which nothing listens and nothing will: held bound for the rest of the process, so a client
// connecting to it is refused.
int closed_loopback_port();

// A loopback port that was free a moment ago, for a server the test starts on it (bound once to let the system
// choose it, then released).
int free_loopback_port();

// A loopback port held bound (never listening) until release(): meanwhile a client connecting to it is refused and
// no server of a parallel test can be given it; after release() the test starts its own server there.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  int port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose listener never accepts and whose accept queue is already full: the system drops further
// connection attempts, so a client's connection set-up runs into its time limit (without leaving the machine).
class UnansweredLoopbackPort {
 public:
  UnansweredLoopbackPort();
  ~UnansweredLoopbackPort();
  UnansweredLoopbackPort(const UnansweredLoopbackPort&) = delete;
  UnansweredLoopbackPort& operator=(const UnansweredLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  void close_sockets();

  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};

}  // namespace ruvo::testing
