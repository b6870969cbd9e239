#pragma once

namespace vesk {

// Routes SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL to a handler that writes a "FATAL" line and
// a backtrace to standard error, then lets the signal end the process as it would have.
void InstallCrashHandler();

}  // namespace vesk
