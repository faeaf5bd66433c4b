// Faults in the Windows server: Wine turns a fault in any code into a Windows exception, which a first vectored
// handler sees before the plug-in's own handlers. Hardware faults inside a guard take the guard's path with the
// codes the signals give in the Linux server; software exceptions (a plug-in's own C++ exceptions) are left to
// the plug-in's handlers.
#include "platform/fault_guard.h"
#include "platform/fault_source.h"
#include "platform/win32.h"

namespace zuvst::platform {

namespace {

// The guard's code for a Windows exception code; 0 for one the guard leaves alone.
uint32_t GuardCode(uint32_t exception)
{
    switch (exception) {
    case 0xC0000005: // access violation
    case 0xC0000006: // in-page error
    case 0x80000002: // misaligned data
    case 0xC00000FD: // stack overflow: a SIGSEGV in the Linux server
        return kCodeAccessViolation;
    case 0xC000001D: // illegal instruction
    case 0xC0000096: // privileged instruction
        return kCodeIllegalInstruction;
    case kCodeIntDivideByZero:
    case kCodeIntOverflow:
    case kCodeFltDenormal:
    case kCodeFltDivideByZero:
    case kCodeFltInexact:
    case kCodeFltInvalid:
    case kCodeFltOverflow:
    case kCodeFltStackCheck:
    case kCodeFltUnderflow:
    case kCodeBreakpoint: return exception;
    default: return 0;
    }
}

void OnException(uint32_t exception, uint32_t mxcsr, uint16_t x87)
{
    if (const uint32_t code = GuardCode(exception)) TakeFault(code, 0, &mxcsr, &x87);
}

} // namespace

void InstallFaultSource() { win32::AddFirstExceptionHandler(OnException); }

// Wine handles a thread's stack overflow itself (as the exception above) on a signal stack of its own.
void EnsureSignalStack() {}

} // namespace zuvst::platform
