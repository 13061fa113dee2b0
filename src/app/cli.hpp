#pragma once
// The command-line chat on any streams, so that it can run in-process; run_cli() (mode.hpp) binds it to the
// process's standard streams.
#include <functional>
#include <iosfwd>
#include <memory>

namespace ruvo::app {

struct AppState;

using AppStateFactory = std::function<std::shared_ptr<AppState>()>;

// Reads one message per line and answers each through the AI backend until "exit", the end of input, a read that
// fails or is not UTF-8, or output that can no longer be written. Always returns 0. A read failure thrown by the
// input's buffer (see in.exceptions) is reported with its text.
int run_cli(std::istream& in, std::ostream& out, std::ostream& err, const AppStateFactory& make_state);

}  // namespace ruvo::app
