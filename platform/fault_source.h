// Where faults come from: the one part of the guard that differs between the Linux server (signal handlers,
// fault_signals.cpp) and the Windows server (Wine's exceptions, fault_guard_win.cpp). Private to platform/.
#ifndef ZUVST_PLATFORM_FAULT_SOURCE_H
#define ZUVST_PLATFORM_FAULT_SOURCE_H

#include <cstdint>

namespace zuvst::platform {

// Installs the source once (InstallFaultHandlers calls it).
void InstallFaultSource();

// Takes the fault path of the calling thread's innermost guard whose filter handles `code`, and does not
// return then; returns when no guard takes it. `signal`: the signal being handled, still blocked (0 for none);
// mxcsr and x87: the floating-point control state at the fault, when known.
void TakeFault(uint32_t code, int signal, const uint32_t* mxcsr, const uint16_t* x87);

} // namespace zuvst::platform

#endif
