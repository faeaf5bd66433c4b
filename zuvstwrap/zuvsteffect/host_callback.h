// The host callback handed to every plug-in, and the values it shares with loads in progress.
// Plug-ins call it on any thread: the control or audio thread inside one of our calls, their own threads at
// any time. It holds no lock but the effect's master lock; see CZuVstEffect for what each thread may touch.
#ifndef ZUVST_HOST_CALLBACK_H
#define ZUVST_HOST_CALLBACK_H

#include <atomic>

#include "zuvst/types.h"
#include "zuvstwrap/zuvsteffect/vst2_abi.h"

// The host's vendor and product in the plug-ins' code page; empty until set. Written by SetHostStrings (the
// server's start, an in-process ConnectEffectFactory), read unlocked by callbacks on any thread: set them
// before plug-ins run.
extern char g_szHostVendor[64];
extern char g_szHostProduct[64];

// Unique ID requested by the most recent load in the process; set before each entry call, on the loading
// thread, and read by unbound callbacks on threads that are not loading.
extern std::atomic<int32_t> g_idLoadingPlugin;

namespace zuvst {

// Bound (the descriptor's resvd1 names its effect, set just before effOpen) it answers from that effect or
// its master; unbound (the entry call, a shell not yet chosen) from the values above and the load hand-off.
intptr_t ZU_VST_CALL HostCallback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                  float opt);
void SetHostStrings(const WCHAR* vendor, const WCHAR* product);

// Hand-off between a load and the callbacks its entry call makes. The values of a load in progress
// live on the loading thread, so two overlapping loads on two threads never see each other's.
void BeginLoadHandOff(int32_t uniqueID);
bool EndLoadHandOff(); // true when the plug-in asked for idle calls during its entry call

} // namespace zuvst

#endif
