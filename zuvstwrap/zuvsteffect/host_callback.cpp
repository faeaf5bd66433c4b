// Answers the plug-ins' requests from the effect's state, or forwards them to the host's master.
#include "zuvstwrap/zuvsteffect/host_callback.h"

#include <cstring>

#include "platform/editor_parent.h"
#include "platform/text.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

// 64-byte UTF-8 strings set by SetHostStrings. An empty one makes the matching request answer 0.
char g_szHostVendor[64] = {};
char g_szHostProduct[64] = {};
// The uniqueID from the most recent BeginLoadHandOff on any thread. Threads without a load of
// their own read this value.
std::atomic<int32_t> g_idLoadingPlugin {0};

namespace zuvst {

using namespace vst2;

namespace {

// Per-thread state for the span of a library load, when the plug-in can call back before any
// effect is bound to its descriptor.
struct LoadHandOff {
    bool active = false;
    int32_t uniqueID = 0;
    bool needsIdle = false;
};
thread_local LoadHandOff tl_load;

// What the effect says of itself; a host with the extension answers for itself (events included).
constexpr const char* kCapabilities[] = {"shellCategory", "sizeWindow", "supplyIdle", "sendVstTimeInfo",
                                         "startStopProcess"};

intptr_t CopyHostString(const char* source, void* ptr)
{
    // Answers 0 for a null buffer or an empty host string. Otherwise the whole string and its
    // terminator are written into the plug-in's buffer.
    if (!ptr || source[0] == 0) return 0;
    std::memcpy(ptr, source, std::strlen(source) + 1);
    return 1;
}

// Fixed answers used while no effect is bound. HostCallback's default case also falls back here
// for bound effects.
intptr_t AnswerUnbound(int32_t opcode, void* ptr)
{
    switch (opcode) {
    case audioMasterVersion: return 2300;
    // The loading thread gets its own ID. Any other thread gets the most recent load's ID.
    case audioMasterCurrentId: return tl_load.active ? tl_load.uniqueID : g_idLoadingPlugin.load();
    case audioMasterGetNumAutomatableParameters: return 1024;
    case audioMasterNeedIdle:
        // Only the loading thread's own load can take the wish; others have no effect to give it to.
        if (tl_load.active) tl_load.needsIdle = true;
        return 0;
    case audioMasterWillReplaceOrAccumulate: return 1;
    case audioMasterGetVendorString: return CopyHostString(g_szHostVendor, ptr);
    case audioMasterGetProductString: return CopyHostString(g_szHostProduct, ptr);
    case audioMasterCanDo:
        if (!ptr) return 0;
        for (const char* cap : kCapabilities)
            if (std::strcmp(static_cast<const char*>(ptr), cap) == 0) return 1;
        return 0;
    default: return 0;
    }
}

// A question the host's extension answers when it offers the slot (S_OK); false leaves it to the effect.
bool AnswerFromExtension(IZuVstMaster2* master, int32_t opcode, void* ptr, CZuVstEffect* self, intptr_t* answer)
{
    // Returns true only when the extension answered S_OK. Any other result lets HostCallback
    // answer from the effect's own state.
    int32_t value = 0;
    WCHAR text[kStringBufferBytes] = {};
    const auto giveText = [&](char* into, size_t bytes) {
        if (!into) return false;
        text[kStringBufferBytes - 1] = 0;
        platform::WideToUtf8(text, into, bytes);
        // Terminates within the plug-in's buffer even when the converted text fills it.
        into[bytes - 1] = 0;
        *answer = 1;
        return true;
    };
    const auto number = [&](HRESULT hr) {
        if (hr != S_OK) return false;
        *answer = value;
        return true;
    };
    switch (opcode) {
    case audioMasterGetSampleRate: {
        double rate = 0;
        // Accepts only rates strictly between 0 and 1e7. The rate is truncated, so 44100.5 answers
        // 44100.
        if (master->GetSampleRate(&rate) != S_OK || !(rate > 0 && rate < 1e7)) return false;
        *answer = static_cast<intptr_t>(rate);
        return true;
    }
    case audioMasterGetBlockSize: return number(master->GetBlockSize(&value));
    case audioMasterGetCurrentProcessLevel: return number(master->GetProcessLevel(&value));
    case audioMasterGetLanguage: return number(master->GetLanguage(&value));
    case audioMasterGetVendorVersion: return number(master->GetVendorVersion(&value));
    case audioMasterCanDo: {
        if (!ptr) return false;
        // The question is the plug-in's text: read within a bound, as UTF-8.
        char question[kStringBufferBytes] = {};
        // Copies at most one byte less than the buffer, so an unterminated question cannot be read
        // past that bound.
        std::strncpy(question, static_cast<const char*>(ptr), sizeof(question) - 1);
        platform::Utf8ToWide(question, sizeof(question), text, kStringBufferBytes);
        if (master->CanDo(text, &value) != S_OK) return false;
        *answer = value > 0 ? 1 : value < 0 ? -1 : 0;
        return true;
    }
    case audioMasterGetVendorString:
        return master->GetVendorString(text, 64) == S_OK && giveText(static_cast<char*>(ptr), 64);
    case audioMasterGetProductString:
        return master->GetProductString(text, 64) == S_OK && giveText(static_cast<char*>(ptr), 64);
    case audioMasterGetDirectory: {
        // The answer is a pointer the plug-in reads after the callback: the effect's own buffer holds it.
        if (master->GetDirectory(text, kStringBufferBytes) != S_OK) return false;
        text[kStringBufferBytes - 1] = 0;
        // A directory that does not fit whole is not given, and the request falls through to the
        // effect's own answer.
        if (!platform::WideToPath(text, self->DirectoryBuffer(), kStringBufferBytes)) return false;
        *answer = reinterpret_cast<intptr_t>(self->DirectoryBuffer());
        return true;
    }
    default: return false;
    }
}

} // namespace

// Must be paired with EndLoadHandOff on the same thread, because the per-thread state is what the
// load's callbacks consult.
void BeginLoadHandOff(int32_t uniqueID)
{
    g_idLoadingPlugin.store(uniqueID);
    tl_load = LoadHandOff {true, uniqueID, false};
}

// Reports whether the plug-in sent audioMasterNeedIdle during the load, then resets the thread's
// state.
bool EndLoadHandOff()
{
    const bool needsIdle = tl_load.needsIdle;
    tl_load = LoadHandOff {};
    return needsIdle;
}

void SetHostStrings(const WCHAR* vendor, const WCHAR* product)
{
    for (auto [text, buffer] : {std::pair {vendor, g_szHostVendor}, std::pair {product, g_szHostProduct}}) {
        // A null string leaves that field unchanged, and an empty one clears it. Longer text is
        // cut to 63 bytes.
        if (!text) continue;
        if (text[0] == 0)
            buffer[0] = 0;
        else
            platform::WideToUtf8(text, buffer, 64);
        buffer[63] = 0;
    }
}

intptr_t ZU_VST_CALL HostCallback(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    // The effect is found through the descriptor's resvd1 field. Until that is set, requests get
    // the unbound answers.
    CZuVstEffect* const self = effect ? reinterpret_cast<CZuVstEffect*>(effect->resvd1) : nullptr;
    if (!self) return AnswerUnbound(opcode, ptr);
    // References of its own for this callback: the host may swap the master meanwhile.
    struct HeldMaster {
        IZuVstMaster* p = nullptr;
        IZuVstMaster2* extension = nullptr;
        // Releases both references on every return path of the callback.
        ~HeldMaster()
        {
            if (extension) extension->Release();
            if (p) p->Release();
        }
    } held;
    held.p = self->AcquireMaster(&held.extension);
    IZuVstMaster* const master = held.p;
    IZuVstMaster2* const master2 = held.extension;
    // When the host offers the extension, it gets the first say on the opcodes it handles.
    if (master2) {
        intptr_t answer = 0;
        if (AnswerFromExtension(master2, opcode, ptr, self, &answer)) return answer;
    }

    switch (opcode) {
    case audioMasterAutomate:
        if (master) master->Automate(index, opt);
        return 0;
    case audioMasterCurrentId: return self->m_pEffect ? self->m_pEffect->uniqueID : 0;
    case audioMasterIdle:
        // The host's idle is skipped while the effect's own effIdle is running, and the effect's
        // Idle() also returns early in that case.
        if (master && !self->m_idleGuard.load(std::memory_order_relaxed)) master->Idle();
        self->Idle();
        return 0;
    case audioMasterGetTime: {
        if (!master) return 0;
        ZUVSTTIMEINFO host {};
        if (master->GetTime(&host) != S_OK) return 0;
        // The record lives in the effect, so the returned pointer stays valid after the callback.
        // The next audioMasterGetTime overwrites it.
        VstTimeInfo& t = self->m_timeInfo;
        std::memset(&t, 0, sizeof(t));
        t.samplePos = host.samplePos;
        t.sampleRate = self->m_sampleRate;
        int32_t flags = 0;
        const auto want = [&](int32_t maskBit, uint32_t hostBit) {
            // value is the plug-in's request mask. A field is copied only when it is both
            // requested and marked valid by the host. Example: the tempo bit in value with the
            // host's tempo flag copies tempo and sets kVstTempoValid; without the host's flag,
            // tempo stays 0.
            const bool take = (value & maskBit) && (host.flags & hostBit);
            if (take) flags |= maskBit;
            return take;
        };
        if (want(kVstPpqPosValid, ZUVSTTIME_PPQPOS_VALID)) t.ppqPos = host.ppqPos;
        if (want(kVstTempoValid, ZUVSTTIME_TEMPO_VALID)) t.tempo = host.tempo;
        if (want(kVstBarsValid, ZUVSTTIME_BARSTART_VALID)) t.barStartPos = host.barStartPos;
        if (want(kVstCyclePosValid, ZUVSTTIME_CYCLE_VALID)) {
            t.cycleStartPos = host.cycleStartPos;
            t.cycleEndPos = host.cycleEndPos;
        }
        if (want(kVstTimeSigValid, ZUVSTTIME_TIMESIG_VALID)) {
            t.timeSigNumerator = host.timeSigNumerator;
            t.timeSigDenominator = host.timeSigDenominator;
        }
        // The transport bits follow the host's flags regardless of the plug-in's request mask.
        if (host.flags & ZUVSTTIME_TRANSPORT_CHANGED) flags |= kVstTransportChanged;
        if (host.flags & ZUVSTTIME_PLAYING) flags |= kVstTransportPlaying;
        if (host.flags & ZUVSTTIME_CYCLE_ACTIVE) flags |= kVstTransportCycleActive;
        if (host.flags & ZUVSTTIME_RECORDING) flags |= kVstTransportRecording;
        t.flags = flags;
        return reinterpret_cast<intptr_t>(&t);
    }
    case audioMasterTempoAt: {
        if (!master) return 0;
        int32_t tempo = 0;
        // The host's result is ignored, so a failed query answers 0.
        master->TempoAt(static_cast<int32_t>(value), &tempo);
        return tempo;
    }
    // Only sets the bit. The effect's EditorIdle then sends effIdle on each of its calls.
    case audioMasterNeedIdle: self->SetState(EFFECT_WANTS_IDLE); return 0;
    case audioMasterSizeWindow:
        if (!(self->StateBits() & EFFECT_EDITOR_OPEN)) return 0;
        // index carries the width and value the height.
        platform::SizeEditorParent(self->m_editorParent.load(), index, static_cast<int32_t>(value));
        if (master) master->SizeWindow(index, static_cast<int32_t>(value));
        return 0;
    case audioMasterProcessEvents: return self->TakePluginEvents(static_cast<const VstEvents*>(ptr), master2);
    case audioMasterIOChanged: {
        // The plug-in has set its new channels and latency before asking: the host hears them as they are now.
        // Read from the descriptor: the plug-in is not asked anything (its vendor version) inside its own call.
        const AEffect* fx = self->m_pEffect;
        if (!master2 || !fx) return 0;
        // vendorVersion is left 0, because asking the plug-in inside its own call is avoided.
        ZUVSTEFFECTINFO info {fx->uniqueID,   fx->version,      0,        fx->numPrograms, fx->numParams, fx->numInputs,
                              fx->numOutputs, fx->initialDelay, fx->flags};
        return master2->IoChanged(&info) == S_OK ? 1 : 0;
    }
    // Truncates the stored float, so 44100.0 answers 44100.
    case audioMasterGetSampleRate: return static_cast<intptr_t>(self->m_sampleRate);
    case audioMasterGetBlockSize: return self->m_blockSize;
    case audioMasterGetDirectory:
        // The path as the file system spells it; one that does not fit whole is not given at all.
        if (!platform::WideToPath(self->m_szPath, self->m_szDirectory, sizeof(self->m_szDirectory))) return 0;
        return reinterpret_cast<intptr_t>(self->m_szDirectory);
    case audioMasterUpdateDisplay:
        if (master) master->UpdateDisplay();
        return 1;
    case audioMasterBeginEdit:
        if (master) master->BeginEdit(index);
        return 0;
    case audioMasterEndEdit:
        if (master) master->EndEdit(index);
        return 0;
    // Opcodes not handled here get the unbound answers, so a bound effect also hears version 2300.
    default: return AnswerUnbound(opcode, ptr);
    }
}

} // namespace zuvst
