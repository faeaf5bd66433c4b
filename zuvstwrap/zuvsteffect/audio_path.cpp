// The audio path: host buffers of any sample type to the plug-in's float channels and back. Process and the
// buffer routines run on the audio thread (the unload frees the buffers after the last block); SetSampleType
// on the control thread, between blocks.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "support/audio/block.h"
#include "support/audio/stereo_s16.h"
#include "zuvstps/events.h"
#include "zuvstwrap/exception_guard.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

namespace zuvst {

namespace {

// One zero-filled block: n channel pointers, then n buffers of twice the block's bytes each.
float** MakeTable(int32_t channels, int32_t needed)
{
    const size_t pointers = size_t(channels) * sizeof(float*);
    auto* block = static_cast<uint8_t*>(std::calloc(1, pointers + size_t(channels) * 2 * size_t(needed) + 1));
    if (!block) return nullptr;
    auto** table = reinterpret_cast<float**>(block);
    for (int32_t i = 0; i < channels; ++i)
        table[i] = reinterpret_cast<float*>(block + pointers + size_t(i) * 2 * size_t(needed));
    return table;
}

// The block under way on this thread, whose plug-in's events go to its buffer. Plain pointers: a thread_local
// with a destructor would be registered under the dynamic loader's lock.
thread_local const CZuVstEffect* tl_blockEffect = nullptr;
thread_local ZUVSTEVENTBUFFER* tl_blockEvents = nullptr;

// The plug-in's events appended to out, read from its memory (under the caller's guard). Events past the room,
// of kinds not carried, or with SysEx bytes that do not fit, are counted as lost; past the limit a list is
// not even read.
void AppendPluginEvents(const vst2::VstEvents* in, ZUVSTEVENTBUFFER& out)
{
    const int32_t room = out.events ? std::clamp(out.capacity, 0, int32_t(ZUVST_MAX_BLOCK_EVENTS)) : 0;
    const uint32_t sysexRoom = out.sysex ? std::min(out.sysexCapacity, uint32_t(ZUVST_MAX_SYSEX_BYTES)) : 0;
    const int32_t n = std::max(in->numEvents, 0);
    const int32_t read = std::min(n, int32_t(ZUVST_MAX_BLOCK_EVENTS));
    out.lost += n - read;
    // The pointers run on past the two the record declares: read through a plain pointer.
    vst2::VstEvent* const* const pointers = in->events;
    for (int32_t i = 0; i < read; ++i) {
        const vst2::VstEvent* e = pointers[i];
        if (!e || out.count >= room || (e->type != vst2::kVstMidiType && e->type != vst2::kVstSysExType)) {
            ++out.lost;
            continue;
        }
        ZUVSTEVENT r {};
        r.frameOffset = e->deltaFrames;
        if (e->type == vst2::kVstMidiType) {
            const auto* m = reinterpret_cast<const vst2::VstMidiEvent*>(e);
            r.type = ZUVSTEVENT_MIDI;
            r.flags = (m->flags & vst2::kVstMidiEventIsRealtime) ? ZUVSTEVENT_REALTIME : 0;
            r.size = 3;
            r.noteLength = m->noteLength;
            r.noteOffset = m->noteOffset;
            std::memcpy(r.midi, m->midiData, 4);
            r.detune = int8_t(m->detune);
            r.noteOffVelocity = uint8_t(m->noteOffVelocity);
        } else {
            const auto* x = reinterpret_cast<const vst2::VstMidiSysexEvent*>(e);
            if (x->dumpBytes <= 0 || !x->sysexDump || uint32_t(x->dumpBytes) > sysexRoom - out.sysexBytes) {
                ++out.lost;
                continue;
            }
            r.type = ZUVSTEVENT_SYSEX;
            r.size = uint32_t(x->dumpBytes);
            r.dataOffset = out.sysexBytes;
            std::memcpy(out.sysex + out.sysexBytes, x->sysexDump, r.size);
            out.sysexBytes += r.size;
        }
        out.events[out.count++] = r;
    }
}

} // namespace

// One record per event, whichever its kind, behind the list of pointers effProcessEvents takes.
struct CZuVstEffect::EventRecords {
    union Record {
        vst2::VstMidiEvent midi;
        vst2::VstMidiSysexEvent sysex;
    };
    int32_t capacity = 0;
    vst2::VstEvents* list = nullptr; // the header and capacity pointers
    Record* records = nullptr;
    ~EventRecords()
    {
        std::free(list);
        std::free(records);
    }
};

void CZuVstEffect::ReleaseBlockRecords()
{
    delete m_pEventRecords;
    m_pEventRecords = nullptr;
    std::free(m_ppPlanar);
    m_ppPlanar = nullptr;
    m_planarSlots = 0;
}

bool CZuVstEffect::BeginEvents(const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut)
{
    if (eventsOut) {
        eventsOut->count = 0;
        eventsOut->sysexBytes = 0;
        eventsOut->lost = 0;
    }
    const int32_t count = events ? events->count : 0;
    if (count > 0) {
        // Made for the largest count yet; the plug-in may keep the last list until its next block.
        EventRecords* r = m_pEventRecords;
        if (!r || r->capacity < count) {
            delete r;
            m_pEventRecords = r = new (std::nothrow) EventRecords;
            if (!r) return false;
            const int32_t capacity = std::max(count, 64);
            r->list = static_cast<vst2::VstEvents*>(
                std::calloc(1, offsetof(vst2::VstEvents, events) + size_t(capacity) * sizeof(vst2::VstEvent*)));
            r->records = static_cast<EventRecords::Record*>(
                std::calloc(size_t(capacity), sizeof(EventRecords::Record)));
            if (!r->list || !r->records) {
                delete r;
                m_pEventRecords = nullptr;
                return false;
            }
            r->capacity = capacity;
        }
        for (int32_t i = 0; i < count; ++i) {
            const ZUVSTEVENT& e = events->events[i];
            EventRecords::Record& out = r->records[i];
            std::memset(&out, 0, sizeof(out));
            if (e.type == ZUVSTEVENT_MIDI) {
                out.midi.type = vst2::kVstMidiType;
                out.midi.byteSize = sizeof(vst2::VstMidiEvent);
                out.midi.deltaFrames = e.frameOffset;
                out.midi.flags = (e.flags & ZUVSTEVENT_REALTIME) ? vst2::kVstMidiEventIsRealtime : 0;
                out.midi.noteLength = e.noteLength;
                out.midi.noteOffset = e.noteOffset;
                std::memcpy(out.midi.midiData, e.midi, 4);
                out.midi.detune = char(e.detune);
                out.midi.noteOffVelocity = char(e.noteOffVelocity);
            } else {
                out.sysex.type = vst2::kVstSysExType;
                out.sysex.byteSize = sizeof(vst2::VstMidiSysexEvent);
                out.sysex.deltaFrames = e.frameOffset;
                out.sysex.dumpBytes = int32_t(e.size);
                // The plug-in reads the caller's bytes where they lie (checked to be within the list's).
                out.sysex.sysexDump = reinterpret_cast<char*>(const_cast<uint8_t*>(events->sysex + e.dataOffset));
            }
            vst2::VstEvent** const pointers = r->list->events; // past the two the record declares
            pointers[i] = reinterpret_cast<vst2::VstEvent*>(&out);
        }
        r->list->numEvents = count;
        Dispatch(vst2::effProcessEvents, 0, 0, r->list);
    }
    tl_blockEffect = this;
    tl_blockEvents = eventsOut;
    return true;
}

void CZuVstEffect::EndEvents()
{
    tl_blockEffect = nullptr;
    tl_blockEvents = nullptr;
}

intptr_t CZuVstEffect::TakePluginEvents(const vst2::VstEvents* events, IZuVstMaster2* master)
{
    if (!events) return 0;
    if (tl_blockEffect == this && tl_blockEvents) {
        ZUVSTEVENTBUFFER* out = tl_blockEvents;
        return GuardedPluginCall([&] { AppendPluginEvents(events, *out); }) ? 1 : 0;
    }
    if (!master) return 0;
    // Outside a block (or one the host gave no room): to the host's extension, at once.
    const int32_t room = ZUVST_MAX_BLOCK_EVENTS;
    std::unique_ptr<ZUVSTEVENT[]> records(new (std::nothrow) ZUVSTEVENT[size_t(room)]);
    std::unique_ptr<uint8_t[]> sysex(new (std::nothrow) uint8_t[ZUVST_MAX_SYSEX_BYTES]);
    if (!records || !sysex) return 0;
    ZUVSTEVENTBUFFER out {records.get(), room, sysex.get(), uint32_t(ZUVST_MAX_SYSEX_BYTES), 0, 0, 0};
    if (!GuardedPluginCall([&] { AppendPluginEvents(events, out); })) return 0;
    const ZUVSTEVENTLIST list {out.events, out.count, out.sysex, out.sysexBytes};
    return master->SendEvents(&list) == S_OK ? 1 : 0;
}

HRESULT CZuVstEffect::SetSampleType(ZUSAMPLETYPE type)
{
    m_hostSampleType = type;
    m_pluginSampleType = ZUSAMPLETYPE_FLOAT32;
    m_pfnInputKernel = ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT32, type);
    m_pfnOutputKernel = ZuAudio_GetCopyChannelsFunction2(type, ZUSAMPLETYPE_FLOAT32);
    return S_OK;
}

void CZuVstEffect::ReleaseChannelBuffers()
{
    std::free(m_ppInputs);
    std::free(m_ppOutputs);
    m_ppInputs = m_ppOutputs = nullptr;
    m_bufferCapacity = 0;
    m_tableInputs = m_tableOutputs = 0;
}

bool CZuVstEffect::EnsureChannelBuffers(int32_t frames, int32_t inputs, int32_t outputs)
{
    const int32_t needed = frames * 4;
    // Tables that fit are reused as they are: DistributeInput writes or clears every buffer's block.
    if (m_ppInputs && m_ppOutputs && m_bufferCapacity >= needed && m_tableInputs == inputs && m_tableOutputs == outputs)
        return true;
    // A larger block, or channel counts the plug-in changed since: made anew for this block.
    const int32_t capacity = needed;
    ReleaseChannelBuffers();
    m_ppInputs = MakeTable(inputs, capacity);
    m_ppOutputs = m_ppInputs ? MakeTable(outputs, capacity) : nullptr;
    if (!m_ppOutputs) {
        ReleaseChannelBuffers();
        return false;
    }
    m_bufferCapacity = capacity;
    m_tableInputs = inputs;
    m_tableOutputs = outputs;
    return true;
}

void CZuVstEffect::DistributeInput(const void* input, int32_t inChannels, int32_t frames, int32_t inputs,
                                   int32_t outputs)
{
    // Every buffer's block is either written here or cleared, so no sample of an earlier block remains;
    // only the block's part is touched, being all the plug-in is given and all that reaches the host.
    const size_t bytes = size_t(frames) * 4;
    int32_t filled = 0; // input buffers [0, filled) hold the host's samples
    if (input) {
        if (inChannels == 1 && inputs >= 1) {
            m_pfnInputKernel(m_ppInputs[0], 1, 0, input, 1, 0, frames);
            filled = 1;
            if (inputs == 2 && (m_pEffect->flags & vst2::effFlagsCanMono)) {
                std::memcpy(m_ppInputs[1], m_ppInputs[0], bytes);
                filled = 2;
            }
        } else if (m_hostSampleType == ZUSAMPLETYPE_FLOAT32 && inChannels == 2 && inputs == 2) {
            ZuAudio_DeInterleaveStereo(m_ppInputs[0], m_ppInputs[1], input, ZUSAMPLETYPE_FLOAT32, frames);
            filled = 2;
        } else if (m_hostSampleType == ZUSAMPLETYPE_PCM16 && inChannels == 2 && inputs == 2) {
            audio::SplitS16ToFloat(m_ppInputs[0], m_ppInputs[1], input, frames); // the kernels' samples, fused
            filled = 2;
        } else {
            filled = std::min(inputs, inChannels);
            audio::HostToFloatBlock(m_hostSampleType)(m_ppInputs, filled, input, inChannels, frames);
        }
    }
    for (int32_t i = filled; i < inputs; ++i) std::memset(m_ppInputs[i], 0, bytes);
    // The plug-in starts from output buffers that already hold its input; the others are silent.
    const int32_t copied = std::min(inputs, outputs);
    for (int32_t i = 0; i < copied; ++i) std::memcpy(m_ppOutputs[i], m_ppInputs[i], bytes);
    for (int32_t i = copied; i < outputs; ++i) std::memset(m_ppOutputs[i], 0, bytes);
}

void CZuVstEffect::CollectOutput(void* output, int32_t outChannels, int32_t frames, int32_t outputs)
{
    if (outChannels == 2 && outputs == 2) {
        if (m_hostSampleType == ZUSAMPLETYPE_FLOAT32) {
            ZuAudio_InterleaveStereo(output, m_ppOutputs[0], m_ppOutputs[1], ZUSAMPLETYPE_FLOAT32, frames);
            return;
        }
        if (m_hostSampleType == ZUSAMPLETYPE_PCM16) {
            audio::JoinFloatToS16(output, m_ppOutputs[0], m_ppOutputs[1], frames);
            return;
        }
    }
    // The kernels' samples, with one fused pass when both sides are stereo.
    const int32_t written = std::min(outChannels, outputs);
    audio::FloatToHostBlock(m_hostSampleType)(output, outChannels, m_ppOutputs, written, frames);
    for (int32_t i = written; i < outChannels; ++i)
        ZuAudio_MuteChannel(output, m_hostSampleType, outChannels, i, frames);
}

HRESULT CZuVstEffect::Process(const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,
                              int32_t bytesPerSample)
{
    return ProcessEvents(input, inChannels, output, outChannels, frames, bytesPerSample, nullptr, nullptr);
}

HRESULT CZuVstEffect::ProcessEvents(const void* input, int32_t inChannels, void* output, int32_t outChannels,
                                    int32_t frames, int32_t bytesPerSample, const ZUVSTEVENTLIST* events,
                                    ZUVSTEVENTBUFFER* eventsOut)
{
    if (bytesPerSample != int32_t(ZuAudio_BytesFromSampleType(m_hostSampleType))) return E_INVALIDARG;
    // Counts no host can mean are refused before any work (a server's stub refuses the same).
    if (!output || inChannels < 0 || outChannels < 0 || frames < 0 || inChannels > ZUVST_MAX_CHANNELS ||
        outChannels > ZUVST_MAX_CHANNELS || frames > ZUVST_MAX_BLOCK_FRAMES)
        return E_INVALIDARG;
    if (!m_pfnInputKernel || !m_pfnOutputKernel) return E_INVALIDARG; // a host type without kernels
    if (events && !ps::EventListAllowed(*events, frames)) return E_INVALIDARG;
    vst2::AEffect* const effect = m_pEffect;
    if (!effect || IsUnchosenShell()) return ZU_E_NOTINITIALIZED;
    const int32_t inputs = std::max(effect->numInputs, 0), outputs = std::max(effect->numOutputs, 0);
    if (!EnsureChannelBuffers(frames, inputs, outputs)) return E_OUTOFMEMORY;
    DistributeInput(input, inChannels, frames, inputs, outputs);
    if (!BeginEvents(events, eventsOut)) return E_OUTOFMEMORY;
    float** const ins = m_ppInputs;
    float** const outs = m_ppOutputs;
    const bool completed = !effect->processReplacing ||
                           GuardedPluginCall([&] { effect->processReplacing(effect, ins, outs, frames); });
    EndEvents();
    // After a fault too: the host gets the output buffers as far as the plug-in wrote them (a real-time host
    // still has sound), and the status says the block was not processed whole.
    CollectOutput(output, outChannels, frames, outputs);
    return completed ? S_OK : ZU_E_EXCEPTION;
}

bool CZuVstEffect::ProcessPlanarReplacing(const void* const* inputs, int32_t inChannels, void* const* outputs,
                                          int32_t outChannels, int32_t frames, bool doubles, int32_t ins, int32_t outs)
{
    vst2::AEffect* const effect = m_pEffect;
    const bool native = !doubles ||
                        ((effect->flags & vst2::effFlagsCanDoubleReplacing) && effect->processDoubleReplacing);
    const size_t bytes = size_t(frames) * (native && doubles ? 8 : 4);
    void** const in = m_ppPlanar;
    void** const out = m_ppPlanar + ins;
    // The plug-in's channels: the host's own where it has them, silent scratch buffers beyond (doubles for a
    // plug-in without them go through the scratch buffers as floats).
    for (int32_t i = 0; i < ins; ++i) {
        const bool host = inputs && i < inChannels;
        if (host && native) {
            in[i] = const_cast<void*>(inputs[i]);
            continue;
        }
        in[i] = m_ppInputs[i];
        if (!host)
            std::memset(in[i], 0, bytes);
        else
            for (int32_t k = 0; k < frames; ++k) m_ppInputs[i][k] = float(static_cast<const double*>(inputs[i])[k]);
    }
    for (int32_t j = 0; j < outs; ++j) {
        out[j] = native && j < outChannels ? outputs[j] : m_ppOutputs[j];
        // The plug-in starts from output buffers that hold its input, as on the interleaved path.
        if (j >= ins)
            std::memset(out[j], 0, bytes);
        else if (out[j] != in[j])
            std::memmove(out[j], in[j], bytes);
    }
    bool completed = true;
    if (native && doubles)
        completed = GuardedPluginCall([&] {
            effect->processDoubleReplacing(effect, reinterpret_cast<double**>(in), reinterpret_cast<double**>(out),
                                           frames);
        });
    else if (effect->processReplacing)
        completed = GuardedPluginCall([&] {
            effect->processReplacing(effect, reinterpret_cast<float**>(in), reinterpret_cast<float**>(out), frames);
        });
    if (!native)
        for (int32_t j = 0; j < std::min(outs, outChannels); ++j)
            for (int32_t k = 0; k < frames; ++k) static_cast<double*>(outputs[j])[k] = double(m_ppOutputs[j][k]);
    return completed;
}

HRESULT CZuVstEffect::ProcessPlanar(const void* const* inputs, int32_t inChannels, void* const* outputs,
                                    int32_t outChannels, int32_t frames, ZUSAMPLETYPE type,
                                    const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut)
{
    if ((type != ZUSAMPLETYPE_FLOAT32 && type != ZUSAMPLETYPE_FLOAT64) || !outputs || inChannels < 0 ||
        outChannels < 0 || frames < 0 || inChannels > ZUVST_MAX_CHANNELS || outChannels > ZUVST_MAX_CHANNELS ||
        frames > ZUVST_MAX_BLOCK_FRAMES)
        return E_INVALIDARG;
    for (int32_t i = 0; i < outChannels; ++i)
        if (!outputs[i]) return E_INVALIDARG;
    for (int32_t i = 0; inputs && i < inChannels; ++i)
        if (!inputs[i]) return E_INVALIDARG;
    if (events && !ps::EventListAllowed(*events, frames)) return E_INVALIDARG;
    vst2::AEffect* const effect = m_pEffect;
    if (!effect || IsUnchosenShell()) return ZU_E_NOTINITIALIZED;
    const int32_t ins = std::max(effect->numInputs, 0), outs = std::max(effect->numOutputs, 0);
    if (!EnsureChannelBuffers(frames, ins, outs)) return E_OUTOFMEMORY;
    if (m_planarSlots < ins + outs) {
        std::free(m_ppPlanar);
        m_ppPlanar = static_cast<void**>(std::calloc(size_t(ins + outs) + 1, sizeof(void*)));
        m_planarSlots = m_ppPlanar ? ins + outs : 0;
        if (!m_ppPlanar) return E_OUTOFMEMORY;
    }
    if (!BeginEvents(events, eventsOut)) return E_OUTOFMEMORY;
    const bool doubles = type == ZUSAMPLETYPE_FLOAT64;
    // As on the interleaved path: a fault still delivers the output as it stands, and says so.
    const bool completed = ProcessPlanarReplacing(inputs, inChannels, outputs, outChannels, frames, doubles, ins, outs);
    EndEvents();
    for (int32_t j = outs; j < outChannels; ++j) std::memset(outputs[j], 0, size_t(frames) * (doubles ? 8 : 4));
    return completed ? S_OK : ZU_E_EXCEPTION;
}

} // namespace zuvst
