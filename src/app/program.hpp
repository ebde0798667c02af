// The program's entry function.
#pragma once

namespace quaylight {

// Starts the program and runs it until it quits; never returns (the process exits with the
// code given to the quit request).
[[noreturn]] void run();

}  // namespace quaylight
