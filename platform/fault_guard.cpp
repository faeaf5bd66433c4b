#include "platform/fault_guard.h"
#include "platform/fault_source.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cfenv>
#include <mutex>

#define ZU_TLS __attribute__((tls_model("initial-exec"))) thread_local

namespace zuvst::platform {

namespace {

// One per guarded call, on the guarding thread's stack, linked from tl_top (innermost first). The handler
// fills the volatile fields on the same thread before it jumps back.
struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame* prev;
    FaultFilter filter;
    volatile uint32_t code;
    volatile int signal; // the signal that ended the guarded stretch, still blocked after the jump
    volatile int action;
    volatile bool haveFaultState;
    volatile uint32_t faultMxcsr;
    volatile uint16_t faultX87;
    uint32_t entryMxcsr;
    uint16_t entryX87;
};

// The thread's outermost abortable frame (RunAbortable); the abort signal jumps here.
struct AbortFrame {
    sigjmp_buf jump;
};

ZU_TLS GuardFrame* tl_top = nullptr;
ZU_TLS AbortFrame* tl_abort = nullptr;
ZU_TLS uint32_t tl_ftzBits = 0;

std::once_flag g_installOnce;

constexpr uint32_t kMxcsrDefault = 0x1F80;
constexpr uint32_t kMxcsrFlushBits = 0x8040;
constexpr uint16_t kX87Default = 0x037F;

void AbortHandler(int, siginfo_t*, void*)
{
    AbortFrame* f = tl_abort;
    if (!f) return; // nothing abortable runs on this thread: the signal has no meaning here
    tl_top = nullptr;
    tl_abort = nullptr;
    siglongjmp(f->jump, 1);
}

void WriteFpuControl(uint16_t x87, uint32_t mxcsr)
{
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(x87));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#else
    (void)x87;
    (void)mxcsr;
    std::fesetenv(FE_DFL_ENV);
#endif
}

uint32_t CallCatching(void (*body)(void*), void* context, FaultFilter filter)
{
    try {
        body(context);
        return 0;
    } catch (...) {
        if (filter(kCodeCppException) == kFaultPassOn) throw;
        return kCodeCppException;
    }
}

} // namespace

void InstallFaultHandlers()
{
    std::call_once(g_installOnce, [] {
        InstallFaultSource();
        struct sigaction ab {};
        ab.sa_sigaction = AbortHandler;
        ab.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&ab.sa_mask);
        ::sigaction(AbortSignalNumber(), &ab, nullptr);
    });
}

void TakeFault(uint32_t code, int signal, const uint32_t* mxcsr, const uint16_t* x87)
{
    for (GuardFrame* f = tl_top; f; f = f->prev) {
        const FaultAction action = f->filter(code);
        if (action == kFaultPassOn) continue;
        f->code = code;
        f->signal = signal;
        f->action = action;
        if (mxcsr && x87) {
            f->faultMxcsr = *mxcsr;
            f->faultX87 = *x87;
            f->haveFaultState = true;
        }
        tl_top = f->prev;
        siglongjmp(f->jump, 1);
    }
}

uint32_t RunGuarded(void (*body)(void*), void* context, FaultFilter filter)
{
    InstallFaultHandlers();
    EnsureSignalStack();
    GuardFrame frame;
    frame.prev = tl_top;
    frame.filter = filter;
    frame.code = 0;
    frame.signal = 0;
    frame.action = kFaultPassOn;
    frame.haveFaultState = false;
    frame.entryMxcsr = ReadSseControl();
    frame.entryX87 = ReadX87Control();
    // The signal mask is not saved (that would cost a system call on every guarded call); after a fault
    // only the signal being handled is blocked, and it is unblocked below.
    if (sigsetjmp(frame.jump, 0) == 0) {
        tl_top = &frame;
        const uint32_t code = CallCatching(body, context, filter);
        tl_top = frame.prev;
        return code;
    }
    // Back from a fault: the frames between here and the fault are abandoned.
    tl_top = frame.prev;
    if (frame.signal) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, frame.signal);
        ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    }
    if (frame.action == kFaultHandleResetFpu)
        FpuReset();
    else if (frame.haveFaultState)
        WriteFpuControl(frame.faultX87, frame.faultMxcsr);
    else
        WriteFpuControl(frame.entryX87, frame.entryMxcsr);
    return frame.code;
}

uint32_t RunAbortable(void (*body)(void*), void* context)
{
    InstallFaultHandlers();
    EnsureSignalStack();
    AbortFrame frame;
    AbortFrame* const outer = tl_abort;
    GuardFrame* const guards = tl_top;
    if (sigsetjmp(frame.jump, 1) == 0) {
        tl_abort = &frame;
        body(context);
        tl_abort = outer;
        return 0;
    }
    tl_abort = outer;
    tl_top = guards;
    FpuReset();
    return kCodeProbeAbort;
}

ThreadToken CurrentThreadToken() { return static_cast<ThreadToken>(::pthread_self()); }

bool RaiseAbort(ThreadToken thread)
{
    InstallFaultHandlers();
    return ::pthread_kill(static_cast<pthread_t>(thread), AbortSignalNumber()) == 0;
}

int AbortSignalNumber() { return SIGRTMIN + 4; }

void SetThreadFlushToZeroBits(uint32_t mxcsrBits) { tl_ftzBits = mxcsrBits & kMxcsrFlushBits; }

void FpuReset() { WriteFpuControl(kX87Default, kMxcsrDefault | tl_ftzBits); }

uint32_t ReadSseControl()
{
#if defined(__x86_64__) || defined(__i386__)
    uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
#else
    return 0;
#endif
}

uint16_t ReadX87Control()
{
#if defined(__x86_64__) || defined(__i386__)
    uint16_t v;
    __asm__ volatile("fnstcw %0" : "=m"(v));
    return v;
#else
    return 0;
#endif
}

} // namespace zuvst::platform
