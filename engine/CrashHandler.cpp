/*
 * Installs one handler for five fatal signals, which reports the crash on standard error and then
 * raises the signal again with its default action restored.
 */
#include "CrashHandler.h"

#include <csignal>
#include <cstring>
#include <initializer_list>

#include <execinfo.h>
#include <unistd.h>

namespace vesk {

namespace {

constexpr int kMaxFrames = 64;

const char* fatalText(int sig)
{
    switch (sig) {
    case SIGSEGV: return "\n[engine] FATAL SIGSEGV\n";
    case SIGABRT: return "\n[engine] FATAL SIGABRT\n";
    case SIGBUS: return "\n[engine] FATAL SIGBUS\n";
    case SIGFPE: return "\n[engine] FATAL SIGFPE\n";
    case SIGILL: return "\n[engine] FATAL SIGILL\n";
    default: return "\n[engine] FATAL signal\n";
    }
}

void onFatalSignal(int sig)
{
    const char* text = fatalText(sig);
    // Calls write() directly because stdio and allocation are not async-signal-safe and could
    // deadlock if the crash interrupted them.
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void InstallCrashHandler()
{
    // The first backtrace() loads the unwinder, which allocates: do it now, not inside a crash.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    // With no SA_NODEFER, the signal stays blocked while its handler runs, so the one raised at
    // the handler's end is delivered once it returns.
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(sig, &action, nullptr);
}

}  // namespace vesk
