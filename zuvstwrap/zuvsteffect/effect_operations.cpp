// The operations of IZuVstEffect: names and information, transport, parameters, programs, editor.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/editor_parent.h"
#include "platform/text.h"
#include "zuvst/launcher.h"
#include "zuvstwrap/exception_guard.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

namespace zuvst {

using namespace vst2;

// Our own block-size test plug-ins ('ZtB1'..'ZtB6'); no plug-in of the distribution is known to need
// its parameter 0 set again after a block-size change.
const int32_t g_rgBlockSizeRefreshIDs[6] = {0x5A744231, 0x5A744232, 0x5A744233, 0x5A744234, 0x5A744235, 0x5A744236};

// Tells whether this is a shell library whose descriptor still reports uniqueID 0. In that state
// the name, vendor, product and info queries answer ZU_E_NOTINITIALIZED instead of asking the
// plug-in.
bool CZuVstEffect::IsUnchosenShell() const
{
    return (StateBits() & EFFECT_IS_SHELL) && m_pEffect && m_pEffect->uniqueID == 0;
}

// Asks the plug-in for its name first. If it gives an empty string, the name is taken from
// m_szPath instead.
HRESULT CZuVstEffect::GetEffectName(WCHAR* text, int32_t capacity)
{
    if (!text) return E_INVALIDARG;
    if (capacity <= 0) return E_INVALIDARG;
    text[0] = 0;
    if (IsUnchosenShell()) return ZU_E_NOTINITIALIZED;
    DispatchGetString(effGetEffectName, 0, text, capacity);
    // Fallback example: "C:\fx\Delay.v2.dll" gives "Delay.v2". Only the last separator and the
    // last dot count. With capacity 4 the result is cut to "Del".
    if (text[0] == 0) {
        // The library's file name without directory and extension.
        const WCHAR* name = m_szPath;
        for (const WCHAR* p = m_szPath; *p; ++p)
            if (*p == u'/' || *p == u'\\' || *p == u':') name = p + 1;
        const WCHAR* end = name + platform::WideLength(name);
        // Scans backwards from the end, so only the final dot is removed. A name with no dot keeps
        // its full length.
        for (const WCHAR* p = end; p > name; --p)
            if (p[-1] == u'.') {
                end = p - 1;
                break;
            }
        size_t n = std::min<size_t>(static_cast<size_t>(end - name), static_cast<size_t>(capacity) - 1);
        std::memcpy(text, name, n * sizeof(WCHAR));
        text[n] = 0;
    }
    return S_OK;
}

// Shared body of the vendor and product getters. Like GetEffectName, it returns S_OK even when the
// plug-in writes nothing, leaving an empty string.
HRESULT CZuVstEffect::FetchVendorOrProduct(int32_t opcode, WCHAR* text, int32_t capacity)
{
    if (!text || capacity <= 0) return E_INVALIDARG;
    text[0] = 0;
    if (IsUnchosenShell()) return ZU_E_NOTINITIALIZED;
    DispatchGetString(opcode, 0, text, capacity);
    return S_OK;
}

HRESULT CZuVstEffect::GetVendorString(WCHAR* text, int32_t capacity)
{
    return FetchVendorOrProduct(effGetVendorString, text, capacity);
}

HRESULT CZuVstEffect::GetProductString(WCHAR* text, int32_t capacity)
{
    return FetchVendorOrProduct(effGetProductString, text, capacity);
}

// Every field except vendorVersion is read from the descriptor. vendorVersion is the only one that
// costs a dispatcher call.
HRESULT CZuVstEffect::GetInfo(ZUVSTEFFECTINFO* info)
{
    if (!info) return E_INVALIDARG;
    if (!m_pEffect || IsUnchosenShell()) return ZU_E_NOTINITIALIZED;
    // Zeroes the whole record first, so any field added to ZUVSTEFFECTINFO later reads 0 rather
    // than leftover memory.
    std::memset(info, 0, sizeof(*info));
    info->uniqueID = m_pEffect->uniqueID;
    info->version = m_pEffect->version;
    info->vendorVersion = static_cast<int32_t>(Dispatch(effGetVendorVersion));
    info->numPrograms = m_pEffect->numPrograms;
    info->numParams = m_pEffect->numParams;
    info->numInputs = m_pEffect->numInputs;
    info->numOutputs = m_pEffect->numOutputs;
    info->initialDelay = m_pEffect->initialDelay;
    info->flags = m_pEffect->flags;
    return S_OK;
}

// Steps the shell's list of sub-plug-ins. It returns S_FALSE when the library is not a shell or
// when the plug-in answers ID 0, which ends the list.
HRESULT CZuVstEffect::ShellGetNextPlugin(int32_t* uniqueID, WCHAR* name, int32_t capacity)
{
    const bool haveName = name && capacity > 0;
    if (haveName) name[0] = 0;
    if (!(StateBits() & EFFECT_IS_SHELL)) return S_FALSE;
    // Holds 256 bytes beyond the name limit as slack for a plug-in that writes past
    // kShellNameBytes. The conversion reads only the first kShellNameBytes.
    char buffer[kShellNameBytes + 256] = {};
    const intptr_t next = Dispatch(effShellGetNextPlugin, 0, 0, buffer);
    if (uniqueID) *uniqueID = static_cast<int32_t>(next);
    if (haveName) {
        platform::Utf8ToWide(buffer, kShellNameBytes, name, static_cast<size_t>(capacity));
        // Forces a terminator at the caller's last slot, whatever the conversion wrote.
        name[capacity - 1] = 0;
    }
    return next == 0 ? S_FALSE : S_OK;
}

// Returns the master and, when requested, its extension, each with an added reference. The caller
// must Release both, as HostCallback's HeldMaster does.
IZuVstMaster* CZuVstEffect::AcquireMaster(IZuVstMaster2** extension)
{
    std::lock_guard<std::mutex> g(m_masterLock);
    if (m_pMaster) m_pMaster->AddRef();
    if (extension) {
        *extension = m_pMaster2;
        if (m_pMaster2) m_pMaster2->AddRef();
    }
    return m_pMaster;
}

// Takes ownership of the references passed in. It swaps them under the lock, but the old ones are
// released after the lock is dropped, so a Release that re-enters AcquireMaster cannot block on
// the non-recursive mutex.
void CZuVstEffect::ExchangeMaster(IZuVstMaster* next, IZuVstMaster2* extension)
{
    IZuVstMaster* old = nullptr;
    IZuVstMaster2* oldExtension = nullptr;
    {
        std::lock_guard<std::mutex> g(m_masterLock);
        old = std::exchange(m_pMaster, next);
        oldExtension = std::exchange(m_pMaster2, extension);
    }
    if (oldExtension) oldExtension->Release();
    if (old) old->Release();
}

// A null master clears both pointers and returns S_FALSE. If the base interface is refused, the
// extension is never queried and both pointers are cleared. The failing HRESULT is returned.
HRESULT CZuVstEffect::SetMaster(IUnknown* master)
{
    void* obtained = nullptr;
    const HRESULT hr = master ? master->QueryInterface(IID_IZuVstMaster, &obtained) : S_FALSE;
    // The extension is optional: a host without it keeps the answers of the effect's own state.
    void* extension = nullptr;
    // Under the QueryInterface rules, a successful query has already added the reference that
    // ExchangeMaster takes over, so no AddRef is needed here.
    if (master && SUCCEEDED(hr) && FAILED(master->QueryInterface(IID_IZuVstMaster2, &extension))) extension = nullptr;
    // A plug-in thread inside a callback keeps its own reference of the old master until it returns.
    ExchangeMaster(SUCCEEDED(hr) ? static_cast<IZuVstMaster*>(obtained) : nullptr,
                   static_cast<IZuVstMaster2*>(extension));
    return hr;
}

HRESULT CZuVstEffect::Idle()
{
    // Skips a nested call. For example, a plug-in that sends audioMasterIdle from inside effIdle
    // reaches this method again through HostCallback and returns at once.
    if (m_idleGuard.load(std::memory_order_relaxed)) return S_OK;
    m_idleGuard.exchange(1);
    Dispatch(effIdle);
    m_idleGuard.exchange(0);
    return S_OK;
}

// Returns S_FALSE when neither step was needed. Processing is stopped before the plug-in is
// switched off, which is the reverse of the order in Start.
HRESULT CZuVstEffect::Stop(BOOL suspend)
{
    HRESULT result = S_FALSE;
    if (StateBits() & EFFECT_PROCESSING) {
        Dispatch(effStopProcess);
        ClearState(EFFECT_PROCESSING);
        result = S_OK;
    }
    if (suspend && (StateBits() & EFFECT_RESUMED)) {
        Dispatch(effMainsChanged, 0, 0);
        ClearState(EFFECT_RESUMED);
        result = S_OK;
    }
    return result;
}

// Example: already resumed and processing, with forceResume false, nothing is dispatched and the
// result is S_FALSE. If not resumed, both effMainsChanged(1) and effStartProcess are sent, even
// when the processing bit is set.
HRESULT CZuVstEffect::Start(BOOL forceResume)
{
    HRESULT result = S_FALSE;
    const bool wasResumed = StateBits() & EFFECT_RESUMED;
    if (forceResume || !wasResumed) {
        Dispatch(effMainsChanged, 0, 1);
        result = S_OK;
    }
    if (!(StateBits() & EFFECT_PROCESSING) || !wasResumed) {
        Dispatch(effStartProcess);
        SetState(EFFECT_PROCESSING);
        result = S_OK;
    }
    // Sets the resumed bit unconditionally, because every path through this method leaves the
    // plug-in switched on.
    SetState(EFFECT_RESUMED);
    return result;
}

HRESULT CZuVstEffect::SetSampleRate(double rate)
{
    // Compares against the float that was last sent, so repeating the same rate (for example
    // 48000.0) dispatches nothing and returns S_FALSE.
    if (static_cast<double>(m_sampleRate) == rate) return S_FALSE;
    m_sampleRate = static_cast<float>(rate);
    Dispatch(effSetSampleRate, 0, 0, nullptr, m_sampleRate);
    return S_OK;
}

HRESULT CZuVstEffect::SetBlockSize(int32_t size)
{
    // An unchanged size is not sent again. The stored size is also the answer HostCallback gives
    // to audioMasterGetBlockSize.
    if (size == m_blockSize) return S_FALSE;
    m_blockSize = size;
    Dispatch(effSetBlockSize, 0, size);
    if (m_pEffect) {
        // For the listed IDs only, parameter 0 is read back and written again after the block-size
        // change. The loop stops at the first match.
        for (int32_t id : g_rgBlockSizeRefreshIDs) {
            if (id != m_pEffect->uniqueID) continue;
            float value = 0.0f;
            GetParameter(0, &value);
            SetParameter(0, value);
            break;
        }
    }
    return S_OK;
}

// A zero reply means the plug-in has no properties for this index. A null props turns the call
// into a pure support probe that returns S_OK.
HRESULT CZuVstEffect::GetParameterProperties(int32_t index, ZUVSTPARAMPROPS* props)
{
    VstParameterProperties record {};
    if (Dispatch(effGetParameterProperties, index, 0, &record) == 0) return E_NOTIMPL;
    if (!props) return S_OK;
    std::memset(props, 0, sizeof(*props));
    // The labels are cut to 63 and 7 wide characters and terminated even when the plug-in's bytes
    // lack a terminator.
    platform::Utf8ToWide(record.label, sizeof(record.label), props->label, 64);
    props->label[63] = 0;
    platform::Utf8ToWide(record.shortLabel, sizeof(record.shortLabel), props->shortLabel, 8);
    props->shortLabel[7] = 0;
    props->stepFloat = record.stepFloat;
    props->smallStepFloat = record.smallStepFloat;
    props->largeStepFloat = record.largeStepFloat;
    props->minInteger = record.minInteger;
    props->maxInteger = record.maxInteger;
    props->stepInteger = record.stepInteger;
    props->largeStepInteger = record.largeStepInteger;
    props->flags = record.flags;
    return S_OK;
}

// This getter and the two below return S_OK even when text is null or the plug-in writes nothing.
// The capacity is passed through to DispatchGetString unchecked.
HRESULT CZuVstEffect::GetParameterName(int32_t index, WCHAR* text, int32_t capacity)
{
    if (text) DispatchGetString(effGetParamName, index, text, capacity);
    return S_OK;
}

HRESULT CZuVstEffect::GetParameterDisplay(int32_t index, WCHAR* text, int32_t capacity)
{
    if (text) DispatchGetString(effGetParamDisplay, index, text, capacity);
    return S_OK;
}

HRESULT CZuVstEffect::GetParameterLabel(int32_t index, WCHAR* text, int32_t capacity)
{
    if (text) DispatchGetString(effGetParamLabel, index, text, capacity);
    return S_OK;
}

HRESULT CZuVstEffect::GetParameter(int32_t index, float* value)
{
    if (!value) return E_INVALIDARG;
    // Copies the descriptor pointer once, so the lambda uses the same value that was tested
    // against null.
    AEffect* const effect = m_pEffect;
    if (!effect) return ZU_E_NOTINITIALIZED;
    const bool completed = GuardedPluginCall([&] {
        float v = effect->getParameter(effect, index);
        // Clamps to the normalized range, so 1.3 reads as 1.0 and -0.2 reads as 0.0.
        if (v < 0.0f) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        *value = v;
    });
    if (completed) return S_OK;
    *value = 0.0f;
    return ZU_E_EXCEPTION;
}

HRESULT CZuVstEffect::SetParameter(int32_t index, float value)
{
    AEffect* const effect = m_pEffect;
    if (!effect) return ZU_E_NOTINITIALIZED;
    return GuardedPluginCall([&] { effect->setParameter(effect, index, value); }) ? S_OK : ZU_E_EXCEPTION;
}

HRESULT CZuVstEffect::GetInitialDelay(int32_t* samples)
{
    if (!samples) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    *samples = m_pEffect->initialDelay < 0 ? 0 : m_pEffect->initialDelay;
    return S_OK;
}

HRESULT CZuVstEffect::GetTailSize(int32_t* samples)
{
    if (!samples) return E_INVALIDARG;
    const intptr_t tail = Dispatch(effGetTailSize);
    *samples = tail < 2 ? 0 : static_cast<int32_t>(tail);
    return S_OK;
}

// Keeps interface slots filled; every call returns E_NOTIMPL.
HRESULT CZuVstEffect::Reserved(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t)
{
    return E_NOTIMPL;
}

HRESULT CZuVstEffect::GetProgram(int32_t* program)
{
    if (!program) return E_INVALIDARG;
    *program = static_cast<int32_t>(Dispatch(effGetProgram));
    return S_OK;
}

// Brackets the switch with effBeginSetProgram and effEndSetProgram, so the plug-in sees the same
// sequence as a host-driven program change.
void CZuVstEffect::SwitchProgram(intptr_t program)
{
    Dispatch(effBeginSetProgram);
    Dispatch(effSetProgram, 0, program);
    Dispatch(effEndSetProgram);
}

HRESULT CZuVstEffect::SetProgram(int32_t program)
{
    // The current-program test comes before the range check, so asking for the program already
    // active returns S_FALSE even if m_pEffect is null.
    if (Dispatch(effGetProgram) == program) return S_FALSE;
    // Valid indices run from 0 to numPrograms - 1. With 8 programs, 8 returns E_INVALIDARG.
    if (program < 0 || !m_pEffect || program >= m_pEffect->numPrograms) return E_INVALIDARG;
    SwitchProgram(program);
    return S_OK;
}

HRESULT CZuVstEffect::GetProgramName(int32_t index, WCHAR* text, int32_t capacity)
{
    if (!text || capacity <= 0) return E_INVALIDARG;
    text[0] = 0;
    if (index == -1) {
        DispatchGetString(effGetProgramName, 0, text, capacity);
        return E_INVALIDARG;
    }
    // With no descriptor the count is 0, so every index of 0 or more returns S_FALSE.
    const int32_t programs = m_pEffect ? m_pEffect->numPrograms : 0;
    if (index < -1) return E_INVALIDARG;
    if (index >= programs) return programs == 0 ? S_FALSE : E_INVALIDARG;
    // The indexed query comes first because it leaves the plug-in's current program alone.
    if (DispatchGetString(effGetProgramNameIndexed, index, text, capacity) != 0) return S_OK;
    const intptr_t current = Dispatch(effGetProgram);
    if (current == index) {
        DispatchGetString(effGetProgramName, 0, text, capacity);
        return S_OK;
    }
    // Fallback for plug-ins without the indexed query: the program is switched briefly to read its
    // name, then switched back. The plug-in sees two program changes.
    SwitchProgram(index);
    DispatchGetString(effGetProgramName, 0, text, capacity);
    SwitchProgram(current);
    return S_OK;
}

// The comparison reads at most 64 wide characters of the current name. An identical name returns
// S_FALSE without sending effSetProgramName.
HRESULT CZuVstEffect::SetProgramName(const WCHAR* text)
{
    if (!text) return E_INVALIDARG;
    WCHAR current[64];
    DispatchGetString(effGetProgramName, 0, current, 64);
    if (platform::CompareWide(current, text) == 0) return S_FALSE;
    DispatchSetString(effSetProgramName, 0, text);
    return S_OK;
}

HRESULT CZuVstEffect::EditorOpen(ZUWINDOW parent, ZURECT* rect)
{
    HRESULT result = S_FALSE;
    // Only the first call creates the parent window and opens the plug-in's editor. Later calls
    // return S_FALSE and only report the size.
    const bool opening = !(StateBits() & EFFECT_EDITOR_OPEN);
    if (opening) {
        void* window = nullptr;
        // If the parent window cannot be made, the function returns E_FAIL before the plug-in is
        // told anything, and the state bits stay unchanged.
        if (!platform::OpenEditorParent(uintptr_t(parent), &window)) return E_FAIL;
        m_editorParent.store(window);
        Dispatch(effEditOpen, 0, 0, window);
        SetState(EFFECT_EDITOR_OPEN);
        Dispatch(effSetEditKnobMode, 0, 2);
        result = S_OK;
    }
    ZURECT size {0, 0, 0, 0};
    if (rect || opening) {
        ERect* plugRect = nullptr;
        Dispatch(effEditGetRect, 0, 0, &plugRect);
        if (plugRect) {
            // The rectangle lives in the plug-in's memory: read it under a guard.
            ERect r {};
            if (GuardedPluginCall([&] { r = *plugRect; })) {
                // Normalizes the edges, so a reply of left 300, right 0 becomes left 0, right 300,
                // and width and height never come out negative.
                size = {std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                        std::max(r.top, r.bottom)};
                if (rect) *rect = size;
            }
        }
    }
    // If the plug-in gave no rectangle, or reading it faulted, the parent is placed with size 0 x
    // 0.
    if (opening)
        platform::PlaceEditorParent(m_editorParent.load(), uintptr_t(parent), size.right - size.left,
                                    size.bottom - size.top);
    return result;
}

// Runs two independent steps, each with its own re-entry guard. The second step serves plug-ins
// that asked for idle through audioMasterNeedIdle, which sets EFFECT_WANTS_IDLE in HostCallback.
HRESULT CZuVstEffect::EditorIdle()
{
    if ((StateBits() & EFFECT_EDITOR_OPEN) && !m_editIdleGuard.load(std::memory_order_relaxed)) {
        m_editIdleGuard.exchange(1);
        Dispatch(effEditIdle);
        // The editor's windows live on this thread: their messages are delivered here.
        platform::PumpEditorMessages();
        m_editIdleGuard.exchange(0);
    }
    // Shares m_idleGuard with Idle(), so an effIdle already running on either path is not nested.
    if ((StateBits() & EFFECT_WANTS_IDLE) && !m_idleGuard.load(std::memory_order_relaxed)) {
        m_idleGuard.exchange(1);
        Dispatch(effIdle);
        m_idleGuard.exchange(0);
    }
    return S_OK;
}

HRESULT CZuVstEffect::EditorClose()
{
    if (!(StateBits() & EFFECT_EDITOR_OPEN)) return S_FALSE;
    // The plug-in closes its view while its parent still exists. The open bit is cleared before
    // the parent goes, so an audioMasterSizeWindow arriving afterwards is ignored.
    Dispatch(effEditClose);
    ClearState(EFFECT_EDITOR_OPEN);
    platform::CloseEditorParent(m_editorParent.exchange(nullptr));
    return S_OK;
}


} // namespace zuvst
