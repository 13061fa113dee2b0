#pragma once
// Ports on 127.0.0.1 for tests that start their own servers or need a refused connection.

namespace ruvo::testing {

// A loopback port on which nothing listens: bound once to let the system choose it, then closed. A server started
// by the test may take it; a client connecting to it is refused.
int closed_loopback_port();

}  // namespace ruvo::testing
