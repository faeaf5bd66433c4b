// Faults in the Linux server and in hosts: signal handlers, installed once with an alternate signal stack on every
// thread that runs guards (a stack overflow is a fault like others).
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/fault_guard.h"
#include "platform/fault_source.h"
#include "platform/thread_owned.h"

namespace zuvst::platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
struct sigaction g_previous[NSIG];

uint32_t CodeFromSignal(int sig, const siginfo_t* info)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return kCodeAccessViolation;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: return kCodeIntDivideByZero;
        case FPE_INTOVF: return kCodeIntOverflow;
        case FPE_FLTDIV: return kCodeFltDivideByZero;
        case FPE_FLTOVF: return kCodeFltOverflow;
        case FPE_FLTUND: return kCodeFltUnderflow;
        case FPE_FLTRES: return kCodeFltInexact;
        default: return kCodeFltInvalid;
        }
    case SIGILL: return kCodeIllegalInstruction;
    case SIGTRAP: return kCodeBreakpoint;
    default: return kCodeAbort;
    }
}

// Faults of this thread's own making: raised by the kernel, or by raise()/abort() in this process.
bool IsOwnFault(int sig, const siginfo_t* info)
{
    if (info->si_code > 0) return true;
    return (info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == ::getpid() &&
           (sig == SIGABRT || sig == SIGTRAP || sig == SIGSEGV || sig == SIGFPE || sig == SIGILL || sig == SIGBUS);
}

void ChainToPrevious(int sig, siginfo_t* info, void* uc)
{
    const struct sigaction& old = g_previous[sig];
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction) {
            old.sa_sigaction(sig, info, uc);
            return;
        }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
        return;
    }
    // Default action: a kernel fault re-executes and takes it; a raised signal is raised again.
    ::signal(sig, SIG_DFL);
    if (info->si_code <= 0) ::raise(sig);
}

void FaultHandler(int sig, siginfo_t* info, void* uc)
{
    if (IsOwnFault(sig, info)) {
        const uint32_t code = CodeFromSignal(sig, info);
#if defined(__x86_64__)
        auto* ctx = static_cast<ucontext_t*>(uc);
        if (ctx && ctx->uc_mcontext.fpregs) {
            const uint32_t mxcsr = ctx->uc_mcontext.fpregs->mxcsr;
            const uint16_t x87 = ctx->uc_mcontext.fpregs->cwd;
            TakeFault(code, sig, &mxcsr, &x87);
        }
#endif
        TakeFault(code, sig, nullptr, nullptr);
    }
    ChainToPrevious(sig, info, uc);
}

// The calling thread's alternate signal stack (one per thread); freed at the thread's end when it is ours.
struct SignalStack {
    void* base = nullptr;
    size_t size = 0;
    ~SignalStack()
    {
        if (!base || size == 0) return; // none, or another component's stack: not ours to free
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, size);
    }
};

} // namespace

void InstallFaultSource()
{
    struct sigaction sa {};
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) ::sigaction(sig, &sa, &g_previous[sig]);
}

void EnsureSignalStack()
{
    SignalStack* own = ThreadOwned<SignalStack>::Get();
    if (!own || own->base) return;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        own->size = 0; // someone else's stack serves this thread
        own->base = reinterpret_cast<void*>(1);
        return;
    }
    const size_t size = 256 * 1024;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t st {};
    st.ss_sp = base;
    st.ss_size = size;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(base, size);
        return;
    }
    own->base = base;
    own->size = size;
}

} // namespace zuvst::platform
