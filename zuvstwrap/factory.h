// CZuVstEffectFactory: the server's class object and the in-process factory; makes effects and probes
// plug-in files.
#ifndef ZUVST_FACTORY_H
#define ZUVST_FACTORY_H

#include <atomic>

#include "zuvst/interfaces.h"

namespace zuvst {

// One probe request; the caller owns every buffer it points to. ProbeEffect fills the process's one record
// (g_probe), so probes do not overlap: the server makes them on its apartment thread only, and an in-process
// host must not probe from two threads at once.
struct ZUVSTPROBE {
    HRESULT hrStatus;
    int32_t uniqueID;
    const WCHAR* pszPath;
    WCHAR* pszEffectName; // 64 units
    WCHAR* pszVendor;     // 64 units
    WCHAR* pszProduct;    // 64 units
    ZUVSTEFFECTINFO* pInfo;
};

constexpr int32_t kProbeTextUnits = 64;

// Runs one probe on the calling thread: load, read names and information, release. The effect it makes never
// leaves that thread. With counted given, the effect is named there while it counts in g_cLiveEffects: a
// caller that gives the probe up takes it from there and out of the count (UncountProbe), so that an effect
// left in a hung plug-in does not keep the server alive.
void RunProbe(ZUVSTPROBE* probe, std::atomic<void*>* counted = nullptr);
// Takes a given-up probe's effect out of the lifetime count, if it still counts there.
void UncountProbe(std::atomic<void*>* counted);

// The file-name part of a path for the probe blacklist: after the last backslash or colon.
const WCHAR* ProbeFileNamePart(const WCHAR* path);
bool IsBlacklistedForProbe(const WCHAR* path);

// Called (on the thread that found it) once this process can load no further library because a given-up
// probe holds the dynamic loader. The server withdraws its class object then, so that hosts start afresh.
void SetLoaderHeldProc(void (*proc)());

// Owner: CreateEffectFactory makes it and hands one reference to the caller; in the server the class-object
// table holds one until it is revoked. CreateEffect hands each effect to its caller with one reference,
// the caller's to release. LockServer(TRUE) adds one to g_cServerLocks and FALSE takes one away; the server
// ends once that count and g_cLiveEffects are 0 and no root window is up.
// Threads: any. The count is atomic because a host may share one factory between its threads; CreateEffect
// keeps no state of its own between calls, ProbeEffect does (see ZUVSTPROBE).
class CZuVstEffectFactory final : public IZuVstEffectFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;
    HRESULT ProbeEffect(const WCHAR* path, int32_t uniqueID, WCHAR* effectName, WCHAR* vendor, WCHAR* product,
                        ZUVSTEFFECTINFO* info, uint32_t timeLimit) override;
    HRESULT CreateEffect(const WCHAR* path, int32_t uniqueID, REFIID riid, void** ppv) override;

private:
    ~CZuVstEffectFactory() = default;
    std::atomic<int32_t> m_cRef {1};
};

} // namespace zuvst

#endif
