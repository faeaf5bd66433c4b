// The questions and settings of IZuVstEffect2 and IZuVstEffect3 that a DAW sends a plug-in beyond an offline
// host's: control-thread operations, each one dispatcher opcode (the blocks are in audio_path.cpp, the raw
// chunks in presets.cpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/text.h"
#include "zuvstwrap/exception_guard.h"
#include "zuvstwrap/zuvsteffect/vst2_speakers.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

namespace zuvst {

using namespace vst2;

namespace {

// A plug-in's MIDI program record as the extension carries it; its name may lack its terminator.
void ProgramFromVst(const MidiProgramName& record, int32_t index, ZUVSTMIDIPROGRAM* program)
{
    // Clears the whole output first. The index comes from the caller, not from the plug-in's
    // record.
    std::memset(program, 0, sizeof(*program));
    program->index = index;
    platform::Utf8ToWide(record.name, sizeof(record.name), program->name, 64);
    program->name[63] = 0;
    // The MIDI program and bank numbers are narrowed to 8-bit values.
    program->program = int8_t(record.midiProgram);
    program->bankMsb = int8_t(record.midiBankMsb);
    program->bankLsb = int8_t(record.midiBankLsb);
    program->parentCategory = record.parentCategoryIndex;
    program->flags = record.flags;
}

// Clamps a count from the plug-in into 0..INT32_MAX, so -1 gives 0 and a 64-bit value above
// INT32_MAX gives INT32_MAX.
int32_t Count(intptr_t n) { return n > 0 ? int32_t(std::min<intptr_t>(n, INT32_MAX)) : 0; }

} // namespace

HRESULT CZuVstEffect::CanDo(const WCHAR* what, int32_t* answer)
{
    if (!what || !answer) return E_INVALIDARG;
    *answer = ZUVST_CANDO_UNKNOWN;
    char question[kStringBufferBytes] = {};
    // One UTF-16 unit becomes at most 3 UTF-8 bytes, so a length below a third of the buffer
    // always leaves room for the converted text and its terminator.
    if (platform::WideLength(what) >= kStringBufferBytes / 3) return E_INVALIDARG; // no plug-in knows such a word
    platform::WideToUtf8(what, question, sizeof(question));
    const intptr_t r = Dispatch(effCanDo, 0, 0, question);
    *answer = r > 0 ? ZUVST_CANDO_YES : r < 0 ? ZUVST_CANDO_NO : ZUVST_CANDO_UNKNOWN;
    return m_pEffect ? S_OK : ZU_E_NOTINITIALIZED;
}

HRESULT CZuVstEffect::SetBypass(BOOL bypass)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // A positive reply means the plug-in handles bypass itself. Otherwise S_FALSE tells the caller
    // it must bypass the plug-in some other way.
    return Dispatch(effSetBypass, 0, bypass ? 1 : 0) > 0 ? S_OK : S_FALSE;
}

HRESULT CZuVstEffect::GetSpeakerArrangement(ZUVSTSPEAKERS* input, ZUVSTSPEAKERS* output)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    VstSpeakerArrangement* in = nullptr;
    VstSpeakerArrangement* out = nullptr;
    // The plug-in returns two pointers into its own memory: input through value, output through
    // ptr.
    if (Dispatch(effGetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&in), &out) <= 0 || (!in && !out))
        return E_NOTIMPL;
    bool fits = false;
    // Both conversions read the plug-in's memory under the guard. Because of &&, output is not
    // filled when input does not fit, and the call then returns E_UNEXPECTED.
    if (!GuardedPluginCall([&] { fits = FromVst(in, input) && FromVst(out, output); })) return ZU_E_EXCEPTION;
    return fits ? S_OK : E_UNEXPECTED;
}

HRESULT CZuVstEffect::SetSpeakerArrangement(const ZUVSTSPEAKERS* input, const ZUVSTSPEAKERS* output)
{
    if (!input || !output || !SpeakersAllowed(input) || !SpeakersAllowed(output)) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // The records are freed when this function returns, so the plug-in must copy them during the
    // dispatch.
    auto records = std::unique_ptr<SpeakerRecord[]>(new (std::nothrow) SpeakerRecord[2]);
    if (!records) return E_OUTOFMEMORY;
    ToVst(*input, &records[0]);
    ToVst(*output, &records[1]);
    return Dispatch(effSetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&records[0].head), &records[1].head) > 0
               ? S_OK
               : S_FALSE;
}

HRESULT CZuVstEffect::SetProcessPrecision(ZUSAMPLETYPE type)
{
    if (type != ZUSAMPLETYPE_FLOAT32 && type != ZUSAMPLETYPE_FLOAT64) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    const bool doubles = type == ZUSAMPLETYPE_FLOAT64;
    Dispatch(effSetProcessPrecision, 0, doubles ? 1 : 0);
    // The request is always sent. S_FALSE reports that 64-bit processing was asked of a plug-in
    // whose flags lack effFlagsCanDoubleReplacing.
    return !doubles || (m_pEffect->flags & effFlagsCanDoubleReplacing) ? S_OK : S_FALSE;
}

HRESULT CZuVstEffect::SetActive(BOOL active)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // The resumed bit is the same one Start and Stop keep, so these setters and the transport
    // calls see one state.
    if (bool(StateBits() & EFFECT_RESUMED) == bool(active)) return S_FALSE;
    Dispatch(effMainsChanged, 0, active ? 1 : 0);
    if (active)
        SetState(EFFECT_RESUMED);
    else
        ClearState(EFFECT_RESUMED);
    return S_OK;
}

HRESULT CZuVstEffect::SetProcessing(BOOL processing)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    if (bool(StateBits() & EFFECT_PROCESSING) == bool(processing)) return S_FALSE;
    Dispatch(processing ? effStartProcess : effStopProcess);
    if (processing)
        SetState(EFFECT_PROCESSING);
    else
        ClearState(EFFECT_PROCESSING);
    return S_OK;
}

HRESULT CZuVstEffect::StringToParameter(int32_t index, const WCHAR* text)
{
    if (!text) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // A positive reply means the plug-in parsed the text into the parameter.
    return DispatchSetString(effString2Parameter, index, text) > 0 ? S_OK : S_FALSE;
}

HRESULT CZuVstEffect::CanBeAutomated(int32_t index)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    return Dispatch(effCanBeAutomated, index) > 0 ? S_OK : S_FALSE;
}

// Exposes the brackets that SwitchProgram uses internally, for callers that set a program through
// other calls.
HRESULT CZuVstEffect::BeginSetProgram()
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    Dispatch(effBeginSetProgram);
    return S_OK;
}

HRESULT CZuVstEffect::EndSetProgram()
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    Dispatch(effEndSetProgram);
    return S_OK;
}

HRESULT CZuVstEffect::GetCategory(int32_t* category, int32_t* vstVersion)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // Each output is optional and costs its own dispatch only when requested.
    if (category) *category = int32_t(Dispatch(effGetPlugCategory));
    if (vstVersion) *vstVersion = int32_t(Dispatch(effGetVstVersion));
    return S_OK;
}

HRESULT CZuVstEffect::GetMidiProgramName(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* count)
{
    if (!program || channel < 0 || channel > 15) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    MidiProgramName record {};
    // program->index selects the entry to read. The reply is the plug-in's total count, which is
    // reported even when no entry is filled.
    record.thisProgramIndex = program->index;
    const intptr_t n = Dispatch(effGetMidiProgramName, channel, 0, &record);
    if (count) *count = Count(n);
    if (n <= 0) return S_FALSE;
    ProgramFromVst(record, program->index, program);
    return S_OK;
}

HRESULT CZuVstEffect::GetMidiKeyName(int32_t channel, int32_t program, int32_t key, WCHAR* text, int32_t capacity)
{
    if (!text || capacity <= 0 || channel < 0 || channel > 15 || key < 0 || key > 127) return E_INVALIDARG;
    text[0] = 0;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    MidiKeyName record {};
    record.thisProgramIndex = program;
    record.thisKeyNumber = key;
    // An empty key name counts as no answer, even when the dispatcher replied positively.
    if (Dispatch(effGetMidiKeyName, channel, 0, &record) <= 0 || record.keyName[0] == 0) return S_FALSE;
    platform::Utf8ToWide(record.keyName, sizeof(record.keyName), text, size_t(capacity));
    text[capacity - 1] = 0;
    return S_OK;
}

HRESULT CZuVstEffect::GetCurrentMidiProgram(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* current)
{
    // Preset to -1 so every early return leaves "none".
    if (current) *current = -1;
    if (!program || channel < 0 || channel > 15) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    MidiProgramName record {};
    record.thisProgramIndex = program->index;
    // The answer is the program's index; -1 (or a fault) when the plug-in names none.
    const intptr_t n = Dispatch(effGetCurrentMidiProgram, channel, 0, &record);
    if (n < 0) return S_FALSE;
    // Counts above INT32_MAX are clamped so the index fits the 32-bit output.
    const int32_t index = int32_t(std::min<intptr_t>(n, INT32_MAX));
    ProgramFromVst(record, index, program);
    if (current) *current = index;
    return S_OK;
}

HRESULT CZuVstEffect::GetMidiProgramCategory(int32_t channel, ZUVSTMIDICATEGORY* category, int32_t* count)
{
    if (!category || channel < 0 || channel > 15) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    MidiProgramCategory record {};
    record.thisCategoryIndex = category->index;
    const intptr_t n = Dispatch(effGetMidiProgramCategory, channel, 0, &record);
    if (count) *count = Count(n);
    if (n <= 0) return S_FALSE;
    // Saves the caller's selector index before the memset and restores it afterwards.
    const int32_t index = category->index;
    std::memset(category, 0, sizeof(*category));
    category->index = index;
    platform::Utf8ToWide(record.name, sizeof(record.name), category->name, 64);
    category->name[63] = 0;
    category->parentCategory = record.parentCategoryIndex;
    category->flags = record.flags;
    return S_OK;
}

HRESULT CZuVstEffect::HasMidiProgramsChanged(int32_t channel)
{
    if (channel < 0 || channel > 15) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    return Dispatch(effHasMidiProgramsChanged, channel) > 0 ? S_OK : S_FALSE;
}

HRESULT CZuVstEffect::VendorSpecific(int32_t index, int64_t value, float opt, const void* in, uint32_t inBytes,
                                     void* out, uint32_t outCapacity, uint32_t* outBytes, int64_t* result)
{
    if (outBytes) *outBytes = 0;
    if (inBytes > uint32_t(ZUVST_MAX_VENDOR_BYTES) || outCapacity > uint32_t(ZUVST_MAX_VENDOR_BYTES) ||
        (inBytes && !in) || (outCapacity && !out))
        return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    // The plug-in gets a buffer of ours, never the caller's memory; a little slack takes a short overrun.
    const size_t bytes = std::max(inBytes, outCapacity);
    std::unique_ptr<uint8_t[]> buffer;
    if (bytes) {
        buffer.reset(new (std::nothrow) uint8_t[bytes + 64]());
        if (!buffer) return E_OUTOFMEMORY;
        if (inBytes) std::memcpy(buffer.get(), in, inBytes);
    }
    const intptr_t r = Dispatch(effVendorSpecific, index, intptr_t(value), buffer.get(), opt);
    if (result) *result = r;
    // Copies back the full outCapacity whatever the plug-in wrote. Bytes it left untouched come
    // out as the input bytes or zeros.
    if (outCapacity) std::memcpy(out, buffer.get(), outCapacity);
    if (outBytes) *outBytes = outCapacity;
    return S_OK;
}

} // namespace zuvst
