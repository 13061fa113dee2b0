/*
 * Prints a greeting to standard output, flushes it and returns 0.
 */
#include <iostream>

#include "runtime/mode.hpp"

namespace ruvo::runtime {

int run_cli() {
  std::cout << "Ruvo CLI - Coding Assistant\n" << "Type 'exit' to quit\n\n" << std::flush;
  return 0;
}

}  // namespace ruvo::runtime
