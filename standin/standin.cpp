/*
 * A VST 2 plug-in that answers a host in place of a real one running in a server process. Entry
 * reads the record beside the loaded module and builds a StandIn whose descriptor reports the
 * recorded identity, so a scan needs no server. Control calls go through Call under m_control and
 * start the instance on first need; a supervisor thread flushes parameters, readies lanes, notices
 * hung or ended servers and restarts them with the kept state. Blocks never start a server: they
 * hold the live instance, send with a deadline and give silence on failure; Master carries the
 * plug-in's host calls back.
 */
#include "standin/standin.h"

#include <zuvst/launcher.h>
#include <zuvst/realtime.h>
#include <zuvst/streams.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "faultgrove/faultgrove.h"
#include "platform/module_path.h"
#include "platform/text.h"
#include "zuvstwrap/zuvsteffect/vst2_speakers.h"

// Passed to posix_spawnp so notify-send runs with the host's environment.
extern char** environ;

namespace zuvst::standin {

using namespace zuvst::vst2;

namespace {

// Opcodes the plug-in side answers that the host-side declarations do not name.
constexpr int32_t kEffGetParamName = effGetParamName;
// Negative pseudo-opcodes stored in m_lastOpcode so the log can say that the last call was a block
// or a setParameter; OpcodeWords turns them back into words.
constexpr int32_t kLastOpcodeProcess = -1, kLastOpcodeSetParameter = -2;

// Text the host reads: effect name 32 bytes, vendor and product 64, program names 24, parameter texts 32
// (VST 2 promises 8; hosts give more and plug-ins write more, so the plug-in's own text is kept whole up to 32).
constexpr size_t kNameBytes = 32, kVendorBytes = 64, kProgramNameBytes = 24, kParamTextBytes = 32;
// Capacities fixed at construction so the audio thread never allocates: a block takes at most
// kMaxEventsIn events and kMaxSysexIn sysex bytes, and the effect is given room for kMaxEventsOut
// events back.
constexpr size_t kMaxEventsIn = 1024, kMaxSysexIn = 64 * 1024, kMaxEventsOut = 512, kMaxSysexOut = 64 * 1024;
// The smallest lane PrepareLane makes, however small the host's block size.
constexpr int32_t kMinLaneFrames = 4096;

// Steady clock: restart times and backoff are not moved by changes to the wall clock.
uint64_t NowMs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Nanoseconds on the steady clock, for measuring how long blocks have been refused.
uint64_t NowNs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// capacity counts the terminator and must be at least 1. Trimming only happens when the text is
// cut: for "aé" with capacity 3, n starts at 2, lands on the continuation byte of "é" and backs to
// 1, giving "a".
void CopyText(void* to, size_t capacity, const std::string& text)
{
    if (!to) return;
    auto* dst = static_cast<char*>(to);
    // Cut at a whole character.
    size_t n = std::min(text.size(), capacity - 1);
    while (n > 0 && n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
}

// A null destination is ignored; the conversion itself bounds the output to capacity.
void CopyWide(void* to, size_t capacity, const WCHAR* text)
{
    if (to) platform::WideToUtf8(text, static_cast<char*>(to), capacity);
}

// A MIDI program from the server into the host's record, but its index; the server's name is trusted no
// further than its record.
void ProgramFromServer(ZUVSTMIDIPROGRAM& z, MidiProgramName* p)
{
    // Terminates the server's name before conversion so a name filled to its end cannot be read
    // past it. thisProgramIndex is left to the caller.
    z.name[63] = 0;
    CopyWide(p->name, sizeof p->name, z.name);
    p->midiProgram = char(z.program);
    p->midiBankMsb = char(z.bankMsb);
    p->midiBankLsb = char(z.bankLsb);
    p->parentCategoryIndex = z.parentCategory;
    p->flags = z.flags;
}

// A number from the environment times scale, truncated; unset, empty, trailing text, negative or
// NaN values, and products over 4e9 all give fallback. With scale 1000, "2.5" gives 2500.
uint32_t EnvNumber(const char* name, double scale, uint32_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end || !(v >= 0) || v * scale > 4e9) return fallback;
    return uint32_t(v * scale);
}

// How a server ended, in words.
std::string EndWords(uint32_t pid)
{
    // Polls up to 100 times at 5 ms, half a second, for the crash-report library to see the server
    // end.
    ZUVSTSERVEREND end {};
    for (int i = 0; i < 100; ++i) {
        GetServerEnd(pid, &end);
        if (end.state != ZUVST_SERVER_RUNNING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string server = "server (process " + std::to_string(pid) + ")";
    switch (end.state) {
    case ZUVST_SERVER_EXITED: return server + " exited with code " + std::to_string(end.code);
    case ZUVST_SERVER_KILLED: return server + " was killed by signal " + std::to_string(end.code);
    case ZUVST_SERVER_RUNNING: return server + " still running";
    default: return server + " ended, how is unknown";
    }
}

std::string OpcodeWords(int32_t op)
{
    if (op == kLastOpcodeProcess) return "a block (processReplacing)";
    if (op == kLastOpcodeSetParameter) return "setParameter";
    return "dispatcher opcode " + std::to_string(op);
}

// The host's events into the records the effect takes, with room for as many as were made.
void ToEvent(const VstEvent* e, ZUVSTEVENT* to, uint8_t* sysex, uint32_t* sysexUsed, uint32_t sysexRoom, bool* taken)
{
    *taken = false;
    // Cleared first so a record left untaken, or fields a kind does not set, hold zeros.
    std::memset(to, 0, sizeof *to);
    to->frameOffset = std::max(0, e->deltaFrames);
    to->flags = (e->flags & kVstMidiEventIsRealtime) ? ZUVSTEVENT_REALTIME : 0;
    if (e->type == kVstMidiType) {
        const auto* m = reinterpret_cast<const VstMidiEvent*>(e);
        to->type = ZUVSTEVENT_MIDI;
        to->size = 3;
        std::memcpy(to->midi, m->midiData, 4);
        to->noteLength = m->noteLength;
        to->noteOffset = m->noteOffset;
        to->detune = int8_t(m->detune);
        to->noteOffVelocity = uint8_t(m->noteOffVelocity);
        *taken = true;
    } else if (e->type == kVstSysExType) {
        const auto* s = reinterpret_cast<const VstMidiSysexEvent*>(e);
        if (s->dumpBytes <= 0 || !s->sysexDump || uint32_t(s->dumpBytes) > sysexRoom - *sysexUsed) return;
        to->type = ZUVSTEVENT_SYSEX;
        to->size = uint32_t(s->dumpBytes);
        to->dataOffset = *sysexUsed;
        std::memcpy(sysex + *sysexUsed, s->sysexDump, to->size);
        *sysexUsed += to->size;
        *taken = true;
    }
}

// The effect's events as the host reads them: records and the pointer list in the caller's storage.
VstEvents* ToHostEvents(const ZUVSTEVENT* events, int32_t count, const uint8_t* sysex, VstMidiEvent* midi,
                        VstMidiSysexEvent* dumps, uint8_t* list)
{
    auto* out = reinterpret_cast<VstEvents*>(list);
    // The pointer array starts at the declared field's offset and runs past its two declared
    // entries into the rest of list.
    auto** slots = reinterpret_cast<VstEvent**>(list + offsetof(VstEvents, events));
    out->numEvents = count;
    out->reserved = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ZUVSTEVENT& e = events[i];
        const int32_t flags = (e.flags & ZUVSTEVENT_REALTIME) ? kVstMidiEventIsRealtime : 0;
        if (e.type == ZUVSTEVENT_SYSEX) {
            dumps[i] = VstMidiSysexEvent {kVstSysExType,
                                          sizeof(VstMidiSysexEvent),
                                          e.frameOffset,
                                          flags,
                                          int32_t(e.size),
                                          0,
                                          const_cast<char*>(reinterpret_cast<const char*>(sysex + e.dataOffset)),
                                          0};
            slots[i] = reinterpret_cast<VstEvent*>(&dumps[i]);
        } else {
            VstMidiEvent& m = midi[i];
            // Value-initialized so fields not set below, such as the reserved ones, are zero.
            m = VstMidiEvent {};
            m.type = kVstMidiType;
            m.byteSize = sizeof(VstMidiEvent);
            m.deltaFrames = e.frameOffset;
            m.flags = flags;
            m.noteLength = e.noteLength;
            m.noteOffset = e.noteOffset;
            std::memcpy(m.midiData, e.midi, 4);
            m.detune = char(e.detune);
            m.noteOffVelocity = char(e.noteOffVelocity);
            slots[i] = reinterpret_cast<VstEvent*>(&m);
        }
    }
    return out;
}

// A list of count event pointers (VstEvents declares two).
size_t ListBytes(size_t count) { return offsetof(VstEvents, events) + std::max<size_t>(count, 2) * sizeof(void*); }

// The state directory of the log: $XDG_STATE_HOME/zuvst, else ~/.local/state/zuvst.
std::string LogPath()
{
    // XDG_STATE_HOME counts only when it is an absolute path. mkdir errors are ignored: an
    // existing directory is fine, and any other failure shows as a failed open in Event. No usable
    // variable gives an empty path, and Event then skips the log.
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        base = state;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/state";
    else
        return {};
    mkdir(base.c_str(), 0700);
    base += "/zuvst";
    mkdir(base.c_str(), 0700);
    return base + "/standin.log";
}

} // namespace

// ---- the master ----

HRESULT Master::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    // All three interfaces are answered with the same IZuVstMaster2 pointer, with a reference
    // added for the caller.
    if (riid == IID_IUnknown || riid == IID_IZuVstMaster || riid == IID_IZuVstMaster2) {
        *ppv = static_cast<IZuVstMaster2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG Master::Release()
{
    const ULONG left = --m_refs;
    if (!left) delete this;
    return left;
}

intptr_t Master::Host(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    StandIn* owner = m_owner.load();
    return owner ? owner->Host(opcode, index, value, ptr, opt) : 0;
}

HRESULT Master::Automate(int32_t index, float value)
{
    if (StandIn* owner = m_owner.load()) owner->OnAutomate(index, value);
    return S_OK;
}
// The host's answer is dropped; the effect always hears S_OK.
HRESULT Master::Idle() { return Host(audioMasterIdle, 0, 0, nullptr, 0), S_OK; }
HRESULT Master::UpdateDisplay() { return Host(audioMasterUpdateDisplay, 0, 0, nullptr, 0), S_OK; }

HRESULT Master::GetTime(ZUVSTTIMEINFO* time)
{
    StandIn* owner = m_owner.load();
    if (!time || !owner) return E_INVALIDARG;
    // E_NOTIMPL until a block has captured the host's time at least once.
    return owner->TimeSnapshot(time) ? S_OK : E_NOTIMPL;
}

HRESULT Master::TempoAt(int32_t samplePos, int32_t* tempo)
{
    if (!tempo) return E_INVALIDARG;
    *tempo = int32_t(Host(audioMasterTempoAt, 0, samplePos, nullptr, 0));
    return S_OK;
}
HRESULT Master::SizeWindow(int32_t width, int32_t height)
{
    // A nonzero answer from the host means it resized the window; 0 gives S_FALSE.
    return Host(audioMasterSizeWindow, width, height, nullptr, 0) ? S_OK : S_FALSE;
}
HRESULT Master::BeginEdit(int32_t index) { return Host(audioMasterBeginEdit, index, 0, nullptr, 0), S_OK; }
HRESULT Master::EndEdit(int32_t index) { return Host(audioMasterEndEdit, index, 0, nullptr, 0), S_OK; }

HRESULT Master::IoChanged(ZUVSTEFFECTINFO* info)
{
    StandIn* owner = m_owner.load();
    if (!info || !owner) return E_INVALIDARG;
    // The descriptor is updated before the host is told, so a host that rereads it at once sees
    // the new delay and channels.
    owner->OnIoChanged(*info);
    return owner->Host(audioMasterIOChanged, 0, 0, nullptr, 0) ? S_OK : S_FALSE;
}

HRESULT Master::SendEvents(const ZUVSTEVENTLIST* events)
{
    if (!events || events->count <= 0) return S_OK;
    // Outside a block: made for this call.
    const size_t n = size_t(events->count);
    std::vector<VstMidiEvent> midi(n);
    std::vector<VstMidiSysexEvent> dumps(n);
    std::vector<uint8_t> list(ListBytes(n));
    VstEvents* out = ToHostEvents(events->events, events->count, events->sysex, midi.data(), dumps.data(), list.data());
    // The host reads the list during this call; the vectors above are freed after it returns.
    Host(audioMasterProcessEvents, 0, 0, out, 0);
    return S_OK;
}

HRESULT Master::GetSampleRate(double* rate)
{
    if (!rate) return E_INVALIDARG;
    const intptr_t r = Host(audioMasterGetSampleRate, 0, 0, nullptr, 0);
    // The host's answer is an integer; 0 or less means it gave none.
    if (r <= 0) return E_NOTIMPL;
    *rate = double(r);
    return S_OK;
}
HRESULT Master::GetBlockSize(int32_t* frames)
{
    if (!frames) return E_INVALIDARG;
    const intptr_t r = Host(audioMasterGetBlockSize, 0, 0, nullptr, 0);
    if (r <= 0) return E_NOTIMPL;
    *frames = int32_t(r);
    return S_OK;
}
// The effect knows whether its plug-in asks from inside a block; this thread is not the host's audio thread.
HRESULT Master::GetProcessLevel(int32_t*) { return E_NOTIMPL; }
HRESULT Master::CanDo(const WCHAR* what, int32_t* answer)
{
    if (!what || !answer) return E_INVALIDARG;
    char text[256];
    platform::WideToUtf8(what, text, sizeof text);
    const intptr_t r = Host(audioMasterCanDo, 0, 0, text, 0);
    *answer = r > 0 ? ZUVST_CANDO_YES : r < 0 ? ZUVST_CANDO_NO : ZUVST_CANDO_UNKNOWN;
    return S_OK;
}
HRESULT Master::GetLanguage(int32_t* language)
{
    if (!language) return E_INVALIDARG;
    *language = int32_t(Host(audioMasterGetLanguage, 0, 0, nullptr, 0));
    // A language of 0 is treated as the host not knowing.
    return *language ? S_OK : E_NOTIMPL;
}
// The plug-in's directory is its own file's, which the effect knows; the host's answer would be the stand-in's.
HRESULT Master::GetDirectory(WCHAR*, int32_t) { return E_NOTIMPL; }
HRESULT Master::GetVendorString(WCHAR* text, int32_t capacity)
{
    char bytes[kVendorBytes + 1] = {};
    // One byte beyond kVendorBytes and zeroed, so the text stays terminated even when the host
    // fills all 64; the conversion reads at most kVendorBytes.
    if (!text || capacity <= 0 || !Host(audioMasterGetVendorString, 0, 0, bytes, 0)) return E_NOTIMPL;
    platform::Utf8ToWide(bytes, kVendorBytes, text, size_t(capacity));
    return S_OK;
}
HRESULT Master::GetProductString(WCHAR* text, int32_t capacity)
{
    char bytes[kVendorBytes + 1] = {};
    if (!text || capacity <= 0 || !Host(audioMasterGetProductString, 0, 0, bytes, 0)) return E_NOTIMPL;
    platform::Utf8ToWide(bytes, kVendorBytes, text, size_t(capacity));
    return S_OK;
}
HRESULT Master::GetVendorVersion(int32_t* version)
{
    if (!version) return E_INVALIDARG;
    *version = int32_t(Host(audioMasterGetVendorVersion, 0, 0, nullptr, 0));
    // Passed on even when the host answers 0.
    return S_OK;
}

// ---- settings ----

Settings Settings::FromEnvironment(const Record& record)
{
    // The deadline is given in milliseconds and kept in microseconds; 0, the fallback, means
    // Process derives it from each block. Hang and call limits keep their defaults when unset and
    // are never below 1 ms. Any non-empty ZUVST_STANDIN_SHARED other than "0" means shared; unset
    // or empty leaves the record's choice. createMs is not read here.
    Settings s;
    s.deadlineUs = EnvNumber("ZUVST_STANDIN_DEADLINE_MS", 1000.0, 0);
    s.hangMs = std::max<uint32_t>(EnvNumber("ZUVST_STANDIN_HANG_MS", 1.0, s.hangMs), 1);
    s.callMs = std::max<uint32_t>(EnvNumber("ZUVST_STANDIN_CALL_MS", 1.0, s.callMs), 1);
    const char* shared = std::getenv("ZUVST_STANDIN_SHARED");
    s.shared = shared && *shared ? std::strcmp(shared, "0") != 0 : record.shared;
    return s;
}

// ---- the stand-in ----

namespace {

StandIn* Self(AEffect* fx) { return fx ? static_cast<StandIn*>(fx->object) : nullptr; }

intptr_t DispatchProc(AEffect* fx, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    StandIn* self = Self(fx);
    if (!self) return 0;
    if (opcode == effClose) {
        delete self;
        return 1;
    }
    return self->Dispatch(opcode, index, value, ptr, opt);
}

void SetParameterProc(AEffect* fx, int32_t index, float value)
{
    if (StandIn* self = Self(fx)) self->SetParameter(index, value);
}

float GetParameterProc(AEffect* fx, int32_t index)
{
    StandIn* self = Self(fx);
    return self ? self->GetParameter(index) : 0.0f;
}

void ProcessProc(AEffect* fx, float** inputs, float** outputs, int32_t frames)
{
    if (StandIn* self = Self(fx))
        self->Process(reinterpret_cast<void* const*>(inputs), reinterpret_cast<void* const*>(outputs), frames,
                      ZUSAMPLETYPE_FLOAT32);
}

void ProcessDoubleProc(AEffect* fx, double** inputs, double** outputs, int32_t frames)
{
    if (StandIn* self = Self(fx))
        self->Process(reinterpret_cast<void* const*>(inputs), reinterpret_cast<void* const*>(outputs), frames,
                      ZUSAMPLETYPE_FLOAT64);
}

} // namespace

StandIn::StandIn(HostCallbackProc host, Record record, std::string broken)
    : m_host(host), m_record(std::move(record)), m_broken(std::move(broken)),
      m_settings(Settings::FromEnvironment(m_record)), m_master(new Master(this))
{
    const ZUVSTEFFECTINFO& info = m_record.info;
    m_fx.magic = kMagic;
    m_fx.dispatcher = DispatchProc;
    m_fx.setParameter = SetParameterProc;
    m_fx.getParameter = GetParameterProc;
    m_fx.processReplacing = ProcessProc;
    m_fx.processDoubleReplacing = ProcessDoubleProc;
    m_fx.numPrograms = info.numPrograms;
    m_fx.numParams = info.numParams;
    m_fx.numInputs = info.numInputs;
    m_fx.numOutputs = info.numOutputs;
    m_fx.flags = info.flags | effFlagsCanReplacing;
    m_fx.initialDelay = info.initialDelay;
    m_fx.ioRatio = 1.0f;
    m_fx.object = this;
    m_fx.uniqueID = info.uniqueID;
    m_fx.version = info.version;

    m_params = info.numParams;
    // The arrays are filled with zeros by the loop below; with no parameters they hold nothing.
    m_values.reset(new std::atomic<float>[size_t(m_params)]);
    m_dirty.reset(new std::atomic<uint8_t>[size_t(m_params)]);
    m_touched.reset(new std::atomic<uint8_t>[size_t(m_params)]);
    for (int32_t i = 0; i < m_params; ++i) {
        m_values[i].store(0.0f);
        m_dirty[i].store(0);
        m_touched[i].store(0);
    }
    m_eventsIn.resize(kMaxEventsIn);
    m_sysexIn.resize(kMaxSysexIn);
    m_eventsOut.resize(kMaxEventsOut);
    m_sysexOut.resize(kMaxSysexOut);
    m_midiToHost.resize(kMaxEventsOut);
    m_sysexToHost.resize(kMaxEventsOut);
    m_listToHost.resize(ListBytes(kMaxEventsOut));
    // The pending list points at the preallocated buffers, so a block hands the events to the
    // effect without copying them.
    m_pending.events = m_eventsIn.data();
    m_pending.sysex = m_sysexIn.data();

    if (!m_broken.empty()) {
        m_gaveUp.store(true);
        Event("cannot stand in", m_broken);
        return;
    }
    // Started last, once every field the supervisor reads is set.
    m_supervisor = std::thread([this] { Supervise(); });
}

// Order matters: the supervisor stops first so no restart races the teardown, Master is detached
// so the server's calls stop reaching this object, and the instance is retired under the control
// lock before Master's reference is dropped.
StandIn::~StandIn()
{
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_supervisor.joinable()) m_supervisor.join();
    m_master->Detach();
    {
        std::lock_guard<std::recursive_mutex> g(m_control);
        RetireInstance(nullptr);
    }
    m_master->Release();
    // notify-send ends by itself within moments; it is reaped here so that no zombie stays with the host.
    for (int pid : m_notifiers)
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string StandIn::DisplayName() const
{
    // Broken wins over gave up, which wins over down; the suffix is what a host shows as the
    // effect's name.
    if (!m_broken.empty()) return m_record.name.empty() ? "zuvst: no plug-in" : m_record.name + " (no plug-in)";
    if (m_gaveUp.load()) return m_record.name + " (crashed, off)";
    if (m_down.load()) return m_record.name + " (crashed)";
    return m_record.name;
}

intptr_t StandIn::Host(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    // With no host callback every host call answers 0.
    return m_host ? m_host(&m_fx, opcode, index, value, ptr, opt) : 0;
}

// The plug-in's own change: stored and marked touched, so a restart sends it back, but not dirty,
// since the plug-in already has it.
void StandIn::OnAutomate(int32_t index, float value)
{
    if (index >= 0 && index < m_params) {
        m_values[index].store(value, std::memory_order_relaxed);
        m_touched[index].store(1, std::memory_order_relaxed);
    }
    Host(audioMasterAutomate, index, 0, nullptr, value);
}

// The descriptor's fields that change while blocks run are written and read (by us) as atomics.
void StandIn::OnIoChanged(const ZUVSTEFFECTINFO& info)
{
    // The delay is taken as given; a channel count outside 0..ZUVST_MAX_CHANNELS leaves the
    // previous count in place.
    std::atomic_ref<int32_t>(m_fx.initialDelay).store(info.initialDelay, std::memory_order_relaxed);
    if (info.numInputs >= 0 && info.numInputs <= ZUVST_MAX_CHANNELS)
        std::atomic_ref<int32_t>(m_fx.numInputs).store(info.numInputs, std::memory_order_relaxed);
    if (info.numOutputs >= 0 && info.numOutputs <= ZUVST_MAX_CHANNELS)
        std::atomic_ref<int32_t>(m_fx.numOutputs).store(info.numOutputs, std::memory_order_relaxed);
}

// Called once per block; the host's VstTimeInfo is copied at once into a sequence-locked store
// that TimeSnapshot reads from the server's thread. The count is odd while the words are written:
// from 4 it goes to 5, the words are stored, then 6.
void StandIn::CaptureTime()
{
    // Asks the host for every optional field the effect's record carries.
    constexpr intptr_t kAll = kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid;
    const auto* t = reinterpret_cast<const VstTimeInfo*>(Host(audioMasterGetTime, 0, kAll, nullptr, 0));
    if (!t) return;
    ZUVSTTIMEINFO z {};
    z.samplePos = t->samplePos;
    z.tempo = t->tempo;
    z.ppqPos = t->ppqPos;
    z.barStartPos = t->barStartPos;
    z.cycleStartPos = t->cycleStartPos;
    z.cycleEndPos = t->cycleEndPos;
    z.timeSigNumerator = t->timeSigNumerator;
    z.timeSigDenominator = t->timeSigDenominator;
    const int32_t f = t->flags;
    uint32_t flags = 0;
    if (f & kVstTimeSigValid) flags |= ZUVSTTIME_TIMESIG_VALID;
    if (f & kVstTempoValid) flags |= ZUVSTTIME_TEMPO_VALID;
    if (f & kVstPpqPosValid) flags |= ZUVSTTIME_PPQPOS_VALID;
    if (f & kVstBarsValid) flags |= ZUVSTTIME_BARSTART_VALID;
    if (f & kVstCyclePosValid) flags |= ZUVSTTIME_CYCLE_VALID;
    if (f & kVstTransportChanged) flags |= ZUVSTTIME_TRANSPORT_CHANGED;
    if (f & kVstTransportPlaying) flags |= ZUVSTTIME_PLAYING;
    if (f & kVstTransportCycleActive) flags |= ZUVSTTIME_CYCLE_ACTIVE;
    if (f & kVstTransportRecording) flags |= ZUVSTTIME_RECORDING;
    z.flags = flags;
    uint64_t words[kTimeWords];
    std::memcpy(words, &z, sizeof z);
    // Only Process calls this, so a plain load and store of the count suffice.
    const uint32_t seq = m_timeSeq.load(std::memory_order_relaxed);
    m_timeSeq.store(seq + 1, std::memory_order_relaxed);
    // Release on each word: a reader that sees a new word sees the odd count before it.
    for (size_t i = 0; i < kTimeWords; ++i) m_time[i].store(words[i], std::memory_order_release);
    m_timeSeq.store(seq + 2, std::memory_order_release);
    // Set after the first complete write, so a reader never takes the store before it holds a
    // time.
    m_timeValid.store(true, std::memory_order_release);
}

// Retries when the count is odd or changed under the read, up to 1000 times; if every try collides
// it reports no time rather than a torn one.
bool StandIn::TimeSnapshot(ZUVSTTIMEINFO* time)
{
    if (!m_timeValid.load(std::memory_order_acquire)) return false;
    for (int tries = 0; tries < 1000; ++tries) {
        const uint32_t before = m_timeSeq.load(std::memory_order_acquire);
        if (before & 1) continue;
        uint64_t words[kTimeWords];
        // Acquire on each word: the count read after them is not read before them.
        for (size_t i = 0; i < kTimeWords; ++i) words[i] = m_time[i].load(std::memory_order_acquire);
        if (m_timeSeq.load(std::memory_order_relaxed) != before) continue;
        std::memcpy(static_cast<void*>(time), words, sizeof *time);
        return true;
    }
    return false;
}

// ---- control calls ----

template <class F> HRESULT StandIn::Call(Need need, F&& f)
{
    // The lock is held for the whole call, so control calls, restarts and retirement never
    // interleave. Need::State calls f with no effect so it records the state, then starts the
    // instance, which applies that state once. Need::Start starts first and hands the live effect
    // to f; Need::IfLive never starts one.
    std::lock_guard<std::recursive_mutex> lock(m_control);
    Instance* live = m_live.load();
    if (!live && need == Need::State) {
        const HRESULT kept = f(static_cast<IZuVstEffect3*>(nullptr));
        EnsureLive();
        return kept;
    }
    if (!live && need == Need::Start && EnsureLive()) live = m_live.load();
    if (!live) return f(static_cast<IZuVstEffect3*>(nullptr));
    // Parameter changes kept so far reach the plug-in before this call, in the order the host made
    // them.
    FlushParameters(live);
    const uint32_t saved = GetCallTimeLimit();
    SetCallTimeLimit(m_settings.callMs);
    const HRESULT hr = f(live->effect);
    SetCallTimeLimit(saved);
    // A lost server is the supervisor's to retire and restart; it is woken now rather than at its
    // next tick.
    if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) {
        m_lost.store(true);
        m_wake.notify_all();
    }
    return hr;
}

// True only when it started an instance now. Only the very first start happens here: after any
// attempt, m_everStarted hands every later start to the supervisor.
bool StandIn::EnsureLive()
{
    if (m_live.load()) return false;
    if (!m_broken.empty() || m_down.load() || m_gaveUp.load() || m_everStarted.load()) return false;
    const HRESULT hr = StartInstance(false);
    if (FAILED(hr)) {
        m_lost.store(true); // the supervisor retries, backing off, and gives up after the limit
        m_wake.notify_all();
        return false;
    }
    return true;
}

HRESULT StandIn::StartInstance(bool restore)
{
    // Set before anything can fail, so a failed first start is never tried again by EnsureLive or
    // the audio thread's request.
    m_everStarted.store(true);
    auto inst = std::make_unique<Instance>();
    inst->generation = ++m_generations;
    // A private server is the one that runs the target's kind of file (a Windows one for a Windows plug-in); the
    // shared server is a Linux one, so a Windows plug-in always has a server of its own.
    const std::u16string path = platform::PathToWideString(m_record.target.c_str());
    // Sharing also needs IsX86PlugIn to hold for the target.
    inst->shared = m_settings.shared && IsX86PlugIn(path.c_str());
    HRESULT hr = inst->shared
                     ? ConnectEffectFactory(FALSE, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&inst->factory),
                                            u"zuvst", u"zuvst stand-in", &inst->pid)
                     : StartPrivateServerFor(path.c_str(), IID_IZuVstEffectFactory,
                                             reinterpret_cast<void**>(&inst->factory), u"zuvst", u"zuvst stand-in",
                                             &inst->pid);
    if (FAILED(hr)) return hr;
    const uint32_t saved = GetCallTimeLimit();
    // Creation gets its own limit, then the rest of the setup runs under the per-call limit, and
    // the caller's is restored at the end.
    SetCallTimeLimit(m_settings.createMs);
    hr = inst->factory->CreateEffect(path.c_str(), m_record.subPlugin, IID_IZuVstEffect3,
                                     reinterpret_cast<void**>(&inst->effect));
    SetCallTimeLimit(m_settings.callMs);
    IZuVstEffect3* e = inst->effect;
    if (SUCCEEDED(hr)) hr = e->SetMaster(static_cast<IZuVstMaster2*>(m_master));
    ZUVSTEFFECTINFO info {};
    if (SUCCEEDED(hr)) hr = e->GetInfo(&info);
    // A plug-in whose parameter count or ID differs from the record's cannot take the kept state.
    if (SUCCEEDED(hr) && (info.numParams != m_params || info.uniqueID != m_record.info.uniqueID))
        hr = ZU_E_PRESETMISMATCH; // another plug-in than the one the host knows: nothing of its state fits
    if (SUCCEEDED(hr)) {
        const auto field = [](int32_t& f) { return std::atomic_ref<int32_t>(f).load(std::memory_order_relaxed); };
        // Compared before OnIoChanged overwrites the descriptor, so io says whether the fresh
        // instance differs from what the host last saw.
        const bool io = info.initialDelay != field(m_fx.initialDelay) || info.numInputs != field(m_fx.numInputs) ||
                        info.numOutputs != field(m_fx.numOutputs);
        OnIoChanged(info);
        // Only a restart tells the host; the supervisor sends the notice outside the lock.
        if (io && restore) m_tellIo = true;
        e->SetSampleRate(m_rate.load());
        e->SetBlockSize(m_blockSize);
        // Sent only when the host chose 64-bit processing.
        if (m_precision == ZUSAMPLETYPE_FLOAT64) e->SetProcessPrecision(m_precision);
        // The last chunk, then the program and the parameters changed since.
        if (m_haveChunk) {
            IStream* stream = nullptr;
            hr = ZuCreateMemoryStream(m_chunk.data(), uint32_t(m_chunk.size()), &stream);
            if (SUCCEEDED(hr)) {
                hr = e->SetChunk(m_chunkBank, stream, uint32_t(m_chunk.size()));
                stream->Release();
            }
        }
        // The program goes after the chunk, and -1 means a chunk or nothing was set since. Touched
        // parameters follow and override both, each cleared of dirty because it is sent now.
        if (SUCCEEDED(hr) && m_program >= 0) hr = e->SetProgram(m_program);
        for (int32_t i = 0; SUCCEEDED(hr) && i < m_params; ++i) {
            if (m_touched[i].load()) {
                m_dirty[i].store(0);
                hr = e->SetParameter(i, m_values[i].load());
            }
        }
        Instance* raw = inst.get();
        // Untouched parameters are read back from the plug-in, so GetParameter reports its values,
        // not zeros.
        if (SUCCEEDED(hr)) ReadParameters(raw, false);
        // -1 means the host never set bypass.
        if (SUCCEEDED(hr) && m_bypass >= 0) e->SetBypass(m_bypass);
        if (SUCCEEDED(hr) && m_haveSpeakers) e->SetSpeakerArrangement(&m_speakers[0], &m_speakers[1]);
        // Switched on, then processing, the order the host used.
        if (SUCCEEDED(hr) && m_active) hr = e->SetActive(TRUE);
        if (SUCCEEDED(hr) && m_processing) hr = e->SetProcessing(TRUE);
        // An editor that was open opens again in the host's window (the old one went with its server).
        ZURECT rect {};
        // An editor that fails to reopen is forgotten rather than failing the start.
        if (SUCCEEDED(hr) && m_editorOpen && FAILED(e->EditorOpen(m_editorParent, &rect))) m_editorOpen = false;
        // The audio thread's shared block, made here: the audio thread touches no socket.
        if (SUCCEEDED(hr)) hr = PrepareLane(e);
    }
    SetCallTimeLimit(saved);
    // Nothing was published, and the unique_ptr deletes the instance on return. A mismatched
    // plug-in's private server is released without being ended first.
    if (FAILED(hr)) {
        if (inst->effect) inst->effect->Release();
        inst->effect = nullptr;
        if (inst->shared) {
            ReleaseEffectFactory(FALSE, inst->factory);
        } else {
            if (hr != ZU_E_PRESETMISMATCH) EndPrivateServer(inst->pid);
            ReleasePrivateServer(inst->pid, inst->factory);
        }
        return hr;
    }
    // The refusal stamps are cleared so time measured against the old server does not count
    // against this one; m_live is published last, with release, so the audio thread sees a fully
    // prepared instance.
    m_pendingSinceNs.store(0);
    m_pendingLastNs.store(0);
    m_lost.store(false);
    m_live.store(inst.release(), std::memory_order_release);
    return S_OK;
}

HRESULT StandIn::PrepareLane(IZuVstEffect2* effect)
{
    // Room for the block size the host gave, or more: hosts now and then send more than they said, and a block
    // past the room is refused (silence) until a larger lane is made ready here.
    const int32_t channels = std::max(std::atomic_ref<int32_t>(m_fx.numInputs).load(std::memory_order_relaxed),
                                      std::atomic_ref<int32_t>(m_fx.numOutputs).load(std::memory_order_relaxed));
    // With block size 512 and no larger block seen, the lane is 4096 frames; a block of 8192 is
    // refused with E_OUTOFMEMORY, Process records 8192, and the next lane holds 8192.
    const int32_t frames = std::max({m_blockSize, m_laneFrames.load(), kMinLaneFrames});
    const HRESULT hr = PrepareAudioLane(effect, std::max(channels, 1), frames, int32_t(kMaxEventsIn), kMaxSysexIn);
    return FAILED(hr) ? hr : S_OK;
}

void StandIn::ReadParameters(Instance* live, bool all)
{
    for (int32_t i = 0; i < m_params; ++i) {
        // Without all, touched parameters keep the host's value. The first failed read stops the
        // loop and leaves the remaining values as they were.
        if (!all && m_touched[i].load()) continue;
        float v = 0;
        if (FAILED(live->effect->GetParameter(i, &v))) return;
        m_values[i].store(v, std::memory_order_relaxed);
    }
}

void StandIn::FlushParameters(Instance* live)
{
    // Cleared before the scan, so a SetParameter during it raises the flag again for the next
    // flush.
    if (!m_anyDirty.exchange(false)) return;
    for (int32_t i = 0; i < m_params; ++i) {
        // Each flag is cleared before sending, so a value the host sets during the send stays
        // dirty and its readback below is skipped.
        if (!m_dirty[i].exchange(0)) continue;
        live->effect->SetParameter(i, m_values[i].load(std::memory_order_relaxed));
        // The plug-in's own value (some round what they are given), unless the host has set another since.
        float v = 0;
        if (SUCCEEDED(live->effect->GetParameter(i, &v)) && !m_dirty[i].load()) m_values[i].store(v);
    }
}

void StandIn::RetireInstance(const char* hung)
{
    // Cleared first, so AcquireAudio cannot take the old instance again; then up to 3000 waits of
    // 1 ms, three seconds, for a block still holding it.
    Instance* old = m_live.exchange(nullptr);
    if (!old) return;
    // The audio thread leaves its block within its deadline.
    for (int i = 0; i < 3000 && m_audioHold.load() == old; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A hung server is ended before its effect is released; a shared server is ended as a process
    // through faultgrove, a private one through the launcher.
    if (hung) {
        if (old->shared)
            Faultgrove_EndProcess(old->pid);
        else
            EndPrivateServer(old->pid);
    }
    const uint32_t saved = GetCallTimeLimit();
    SetCallTimeLimit(m_settings.callMs);
    old->effect->Release();
    SetCallTimeLimit(saved);
    if (old->shared)
        ReleaseEffectFactory(FALSE, old->factory);
    else
        ReleasePrivateServer(old->pid, old->factory);
    delete old;
}

// ---- what goes wrong, and coming back ----

void StandIn::Event(const char* what, const std::string& how)
{
    // The log line holds a UTC stamp, the plug-in's name, what happened, how and the last call,
    // separated by tabs, in a file opened for appending at each event.
    const std::string name = m_record.name.empty() ? m_record.target : m_record.name;
    const std::string path = LogPath();
    if (!path.empty()) {
        char stamp[64];
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        gmtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::string line = std::string(stamp) + "\t" + name + "\t" + what + "\t" + how +
                           "\tlast call: " + OpcodeWords(m_lastOpcode.load()) + "\n";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size()); // one write: lines of several hosts never mix
            close(fd);
        }
    }
    const char* notify = std::getenv("ZUVST_STANDIN_NOTIFY");
    // Only the value "0" turns notifications off. The child's pid is kept so the supervisor or the
    // destructor reaps it.
    if (notify && std::strcmp(notify, "0") == 0) return;
    const std::string title = "zuvst: " + name + " " + what;
    char* argv[] = {const_cast<char*>("notify-send"), const_cast<char*>("--app-name=zuvst"),
                    const_cast<char*>(title.c_str()), const_cast<char*>(how.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "notify-send", nullptr, nullptr, argv, environ) == 0) m_notifiers.push_back(pid);
}

void StandIn::SetDown(bool down)
{
    // Only a change of state asks the host to redraw the name.
    if (m_down.exchange(down) != down) m_tellDisplay = true;
}

void StandIn::Supervise()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_wakeLock);
            // Wakes every 5 ms or when notified; m_stop is read under the same lock the destructor
            // sets it under, so a stop is never missed.
            m_wake.wait_for(g, std::chrono::milliseconds(5));
            if (m_stop) return;
        }
        // A nonzero waitpid means the child was reaped or cannot be waited for; either way it is
        // dropped.
        std::erase_if(m_notifiers, [](int pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
        {
            std::lock_guard<std::recursive_mutex> lock(m_control);
            Watch();
        }
        // The host hears of it outside the lock: a host may answer on another thread that calls us.
        if (std::exchange(m_tellIo, false)) Host(audioMasterIOChanged, 0, 0, nullptr, 0);
        if (std::exchange(m_tellDisplay, false)) Host(audioMasterUpdateDisplay, 0, 0, nullptr, 0);
    }
}

void StandIn::Watch()
{
    Instance* live = m_live.load();
    // The audio thread's request for a first start is honoured only when no start was ever tried;
    // a failure is handled as a lost server on the next tick.
    if (!live && m_wantStart.exchange(false) && !m_everStarted.load()) {
        if (FAILED(StartInstance(false))) m_lost.store(true);
        return;
    }
    // A lane asked for after an E_OUTOFMEMORY block is made here, off the audio thread.
    if (live && m_wantLane.exchange(false)) {
        const uint32_t saved = GetCallTimeLimit();
        SetCallTimeLimit(m_settings.callMs);
        PrepareLane(live->effect);
        SetCallTimeLimit(saved);
    }
    if (live && m_anyDirty.load()) {
        const uint32_t saved = GetCallTimeLimit();
        SetCallTimeLimit(m_settings.callMs);
        FlushParameters(live);
        SetCallTimeLimit(saved);
    }
    // Trouble: blocks refused for longer than the hang limit (the audio thread itself saw it: a host that
    // stopped sending blocks after a late one proves nothing), a call that found the server gone, a server
    // that ended.
    const uint64_t first = m_pendingSinceNs.load(), last = m_pendingLastNs.load();
    // Hung needs both stamps from one run of refused blocks and a span over the hang limit: with
    // 500 ms, a first refusal at 0 and the latest at 600 ms gives 600000000 ns, over 500000000.
    const bool hung = live && first && last >= first && last - first > uint64_t(m_settings.hangMs) * 1000000;
    bool ended = false;
    if (live) {
        ZUVSTSERVEREND end {};
        GetServerEnd(live->pid, &end);
        ended = end.state == ZUVST_SERVER_EXITED || end.state == ZUVST_SERVER_KILLED;
    }
    if (hung || ended || m_lost.load()) {
        const uint32_t pid = live ? live->pid : 0;
        RetireInstance(hung ? "hung" : nullptr);
        m_lost.store(false);
        std::string how = pid ? EndWords(pid) : "no server";
        if (hung) how = "no answer to a block for " + std::to_string(m_settings.hangMs) + " ms; the " + how;
        Event(hung ? "hung" : live ? "crashed" : "failed to start", how);
        SetDown(true);
        const uint64_t now = NowMs();
        // Only restarts in the last minute count: with none, the next try is at once, with one
        // after 250 ms, with two after 1000 ms, and three give up.
        std::erase_if(m_restarts, [&](uint64_t t) { return now - t > 60000; });
        if (m_restarts.size() >= 3) {
            m_gaveUp.store(true);
            m_tellDisplay = true;
            Event("gave up", "3 restarts within a minute; the plug-in stays silent until it is loaded again");
        } else {
            static constexpr uint64_t kBackoffMs[] = {0, 250, 1000};
            m_nextAttemptMs = now + kBackoffMs[m_restarts.size()];
        }
        return;
    }
    // A restart is attempted once the backoff time has come, and its time counts toward the limit
    // whether it succeeds or not.
    if (!live && m_down.load() && !m_gaveUp.load() && NowMs() >= m_nextAttemptMs) {
        m_restarts.push_back(NowMs());
        const HRESULT hr = StartInstance(true);
        if (SUCCEEDED(hr)) {
            Event("back", m_haveChunk ? "state restored (chunk, then changes since)" : "state restored (parameters)");
            SetDown(false);
        } else {
            char words[256] = {};
            DescribeStatus(hr, words, sizeof words);
            // A failed restart is treated as lost, so the next tick logs it, backs off and tries
            // again, until the limit is reached.
            m_lost.store(true);
            Event("restart failed", words);
        }
    }
}

// ---- the audio thread ----

Instance* StandIn::AcquireAudio()
{
    // The hold is published, then m_live is read again; with both sequentially consistent, either
    // this thread sees RetireInstance's null or RetireInstance sees this hold and waits. The loop
    // ends once the two reads agree, possibly on null.
    Instance* p = m_live.load(std::memory_order_acquire);
    for (;;) {
        m_audioHold.store(p, std::memory_order_seq_cst);
        Instance* again = m_live.load(std::memory_order_seq_cst);
        if (again == p) return p;
        p = again;
    }
}

void StandIn::TakeEvents(const VstEvents* events)
{
    if (!events) return;
    // The pointers run on past the two the record declares: read through a plain pointer.
    const VstEvent* const* pointers = events->events;
    // Events add up across effProcessEvents calls until the next block takes them; beyond
    // kMaxEventsIn they are dropped, and null pointers are skipped.
    for (int32_t i = 0; i < events->numEvents && m_pending.count < int32_t(kMaxEventsIn); ++i) {
        const VstEvent* e = pointers[i];
        if (!e) continue;
        bool taken = false;
        ToEvent(e, &m_eventsIn[size_t(m_pending.count)], m_sysexIn.data(), &m_pending.sysexBytes, kMaxSysexIn, &taken);
        if (taken) ++m_pending.count;
    }
}

void StandIn::SendEventsToHost(const ZUVSTEVENTBUFFER& out)
{
    // Uses the buffers made at construction, sized for kMaxEventsOut, the room the effect was
    // given for its output.
    VstEvents* list = ToHostEvents(out.events, out.count, out.sysex, m_midiToHost.data(), m_sysexToHost.data(),
                                   m_listToHost.data());
    Host(audioMasterProcessEvents, 0, 0, list, 0);
}

void HeldNotes::Note(const ZUVSTEVENT* events, int32_t count, bool answered)
{
    for (int32_t i = 0; i < count; ++i) {
        const ZUVSTEVENT& e = events[i];
        if (e.type != ZUVSTEVENT_MIDI) continue;
        // Velocity 0 on a note-on is a note-off, as MIDI defines. Controller 123 is all notes off
        // and 120 all sound off; key holds the controller number there.
        const int status = e.midi[0] & 0xF0, channel = e.midi[0] & 0x0F, key = e.midi[1] & 0x7F;
        const bool on = status == 0x90 && e.midi[2] != 0;
        const bool off = status == 0x80 || (status == 0x90 && e.midi[2] == 0);
        // All notes off, all sound off.
        const bool allOff = status == 0xB0 && (key == 123 || key == 120);
        if (on) {
            // Held (a block left to its server may still reach it); a new note-on is what an owed note-off
            // would now cut short.
            Set(m_held[channel], key, true);
            Set(m_owed[channel], key, false);
        } else if (off && answered) {
            Set(m_held[channel], key, false);
            Set(m_owed[channel], key, false);
        } else if (off && Test(m_held[channel], key)) {
            Set(m_owed[channel], key, true);
        } else if (allOff && answered) {
            m_held[channel][0] = m_held[channel][1] = m_owed[channel][0] = m_owed[channel][1] = 0;
        } else if (allOff) {
            m_owed[channel][0] |= m_held[channel][0];
            m_owed[channel][1] |= m_held[channel][1];
        }
    }
}

int32_t HeldNotes::PutOwed(ZUVSTEVENT* events, int32_t count, int32_t room) const
{
    int32_t owed = 0;
    // Each channel keeps 128 keys in two words, so the count is the set bits of both.
    for (const auto& bits : m_owed) owed += std::popcount(bits[0]) + std::popcount(bits[1]);
    // Limited to the room left: with 3 owed, 10 pending and room 1024, the 10 move to slots 3 to
    // 12 and the note-offs take slots 0 to 2, at frame 0 with velocity 0.
    owed = std::min(owed, room - count);
    if (owed <= 0) return 0;
    std::memmove(events + owed, events, size_t(count) * sizeof *events);
    int32_t put = 0;
    // Lower channels and keys go first; what does not fit stays owed, since this method clears
    // nothing.
    for (int channel = 0; channel < 16 && put < owed; ++channel)
        for (int key = 0; key < 128 && put < owed; ++key) {
            if (!Test(m_owed[channel], key)) continue;
            ZUVSTEVENT& e = events[put++];
            e = ZUVSTEVENT {};
            e.type = ZUVSTEVENT_MIDI;
            e.size = 3;
            e.midi[0] = uint8_t(0x80 | channel);
            e.midi[1] = uint8_t(key);
        }
    return put;
}

void StandIn::Process(void* const* inputs, void* const* outputs, int32_t frames, ZUSAMPLETYPE type)
{
    // Recorded so a hang or crash is logged with a block as the last call.
    m_lastOpcode.store(kLastOpcodeProcess, std::memory_order_relaxed);
    const int32_t outs = std::atomic_ref<int32_t>(m_fx.numOutputs).load(std::memory_order_relaxed);
    const int32_t ins = std::atomic_ref<int32_t>(m_fx.numInputs).load(std::memory_order_relaxed);
    // Bytes per channel for silence: 4 or 8 per frame.
    const size_t bytes = size_t(std::max(frames, 0)) * (type == ZUSAMPLETYPE_FLOAT64 ? 8 : 4);
    const auto silence = [&] {
        if (outputs)
            for (int32_t c = 0; c < outs; ++c)
                if (outputs[c]) std::memset(outputs[c], 0, bytes);
        // Silence also drops the pending events; only note-offs HeldNotes tracks come back in
        // later blocks.
        m_pending.count = 0;
        m_pending.sysexBytes = 0;
    };
    // An empty, oversized or output-less block gets silence without reaching the effect.
    if (frames <= 0 || frames > ZUVST_MAX_BLOCK_FRAMES || !outputs) return silence();
    Instance* live = AcquireAudio();
    if (!live) {
        ReleaseAudio();
        // The audio thread only asks: the supervisor starts the first instance.
        if (!m_everStarted.load(std::memory_order_relaxed)) m_wantStart.store(true, std::memory_order_relaxed);
        return silence();
    }
    CaptureTime();
    // A fresh plug-in holds no notes; to the one that may, the note-offs blocks dropped are owed first.
    if (live->generation != m_notes.generation) {
        m_notes.Clear();
        m_notes.generation = live->generation;
    }
    m_pending.count += m_notes.PutOwed(m_eventsIn.data(), m_pending.count, int32_t(kMaxEventsIn));
    // Events at frames past this block go on its last frame rather than failing the block.
    for (int32_t i = 0; i < m_pending.count; ++i)
        m_eventsIn[size_t(i)].frameOffset = std::min(m_eventsIn[size_t(i)].frameOffset, frames - 1);
    ZUVSTEVENTBUFFER out {
        m_eventsOut.data(), int32_t(kMaxEventsOut), m_sysexOut.data(), uint32_t(kMaxSysexOut), 0, 0, 0};
    const double rate = m_rate.load(std::memory_order_relaxed);
    // With no deadline set, one block's duration and at least 100 µs: 512 frames at 48000 Hz gives
    // 10666 µs; an unknown rate counts as 44100.
    const uint32_t deadline = m_settings.deadlineUs
                                  ? m_settings.deadlineUs
                                  : uint32_t(std::max(100.0, frames * 1e6 / (rate > 0 ? rate : 44100)));
    SetBlockDeadline(deadline);
    // The lane was made ready by the thread that started the server: nothing here waits past the deadline.
    SetCallTimeLimit(m_settings.hangMs);
    const HRESULT hr = live->effect->ProcessPlanar(inputs, ins, outputs, outs, frames, type,
                                                   m_pending.count ? &m_pending : nullptr, &out);
    // What the block says of its server is noted while the effect is still held: once let go, it may be
    // replaced, and a late note would count against the fresh one.
    if (SUCCEEDED(hr)) {
        m_pendingSinceNs.store(0, std::memory_order_relaxed);
    } else if (hr == E_PENDING) {
        const uint64_t now = NowNs();
        uint64_t expected = 0;
        // Only the first refusal of a run sets the start; a success clears it, and each refusal
        // moves the latest stamp.
        m_pendingSinceNs.compare_exchange_strong(expected, now, std::memory_order_relaxed);
        m_pendingLastNs.store(now, std::memory_order_relaxed);
    } else if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) {
        m_lost.store(true, std::memory_order_relaxed);
    } else if (hr == E_OUTOFMEMORY) {
        // A block larger than its lane (more frames than made ready for, or, in a shared server, a lane made
        // for another plug-in's channels): the supervisor makes one ready that fits it.
        if (frames > m_laneFrames.load(std::memory_order_relaxed))
            m_laneFrames.store(frames, std::memory_order_relaxed);
        m_wantLane.store(true, std::memory_order_release);
    }
    ReleaseAudio();
    // Notes are tracked from the events as sent, the owed note-offs included, after the instance
    // is let go.
    m_notes.Note(m_eventsIn.data(), m_pending.count, SUCCEEDED(hr));
    if (SUCCEEDED(hr)) {
        m_pending.count = 0;
        m_pending.sysexBytes = 0;
        if (out.count > 0) SendEventsToHost(out);
        return;
    }
    // Silence rather than the dry input: the plug-in may be an instrument, or shift the signal in time or
    // level, and a dry block between wet ones is a jump a listener hears more than a short gap.
    silence();
}

void StandIn::SetParameter(int32_t index, float value)
{
    if (index < 0 || index >= m_params) return;
    m_lastOpcode.store(kLastOpcodeSetParameter, std::memory_order_relaxed);
    // Any thread, the audio thread included: the value is kept and sent by a thread of ours.
    m_values[index].store(value, std::memory_order_relaxed);
    m_touched[index].store(1, std::memory_order_relaxed);
    m_dirty[index].store(1, std::memory_order_release);
    m_anyDirty.store(true, std::memory_order_release);
}

float StandIn::GetParameter(int32_t index)
{
    // Never asks the server: the value is the last one set, automated or read back.
    return index >= 0 && index < m_params ? m_values[index].load(std::memory_order_relaxed) : 0.0f;
}

// ---- the dispatcher ----

intptr_t StandIn::Dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    m_lastOpcode.store(opcode, std::memory_order_relaxed);
    // With no effect, reports a disconnect so the caller writes its fallback text.
    const auto text = [](IZuVstEffect2* e, auto get, void* to, size_t bytes) -> HRESULT {
        if (!e) return RPC_E_DISCONNECTED;
        WCHAR wide[256] = {};
        const HRESULT hr = get(e, wide);
        if (SUCCEEDED(hr)) CopyWide(to, bytes, wide);
        return hr;
    };
    switch (opcode) {
    // Opening starts nothing; the server starts when the host switches the effect on or asks for
    // what only the plug-in knows.
    case effOpen: return 0;
    case effGetEffectName: return CopyText(ptr, kNameBytes, DisplayName()), 1;
    case effGetVendorString: return CopyText(ptr, kVendorBytes, m_record.vendor), 1;
    case effGetProductString:
        // A stand-in that cannot reach its plug-in says why here, where a host shows it.
        CopyText(ptr, kVendorBytes, m_broken.empty() ? m_record.product : m_broken);
        return 1;
    // Identity answers come from the record, so a scan needs no server.
    case effGetVendorVersion: return m_record.info.vendorVersion;
    case effGetPlugCategory: return m_record.category;
    case effGetVstVersion: return m_record.vstVersion;
    // Kept for the next block, which sends them with its audio.
    case effProcessEvents: return TakeEvents(static_cast<const VstEvents*>(ptr)), 1;
    case effSetSampleRate:
        // Kept even with no instance; StartInstance sends the kept rate.
        m_rate.store(opt);
        Call(Need::IfLive, [&](IZuVstEffect2* e) { return e ? e->SetSampleRate(opt) : S_OK; });
        return 0;
    case effSetBlockSize:
        Call(Need::IfLive, [&](IZuVstEffect2* e) {
            // Recorded inside the call, under the control lock, where StartInstance reads it.
            m_blockSize = int32_t(value);
            return e ? e->SetBlockSize(int32_t(value)) : S_OK;
        });
        return 0;
    case effSetProcessPrecision:
        Call(Need::IfLive, [&](IZuVstEffect2* e) {
            m_precision = value == 1 ? ZUSAMPLETYPE_FLOAT64 : ZUSAMPLETYPE_FLOAT32;
            return e ? e->SetProcessPrecision(m_precision) : S_OK;
        });
        // Double precision is reported from the record's flags whether or not the plug-in took the
        // call.
        return (m_record.info.flags & effFlagsCanDoubleReplacing) ? 1 : 0;
    case effMainsChanged:
        // Switching on starts the server: blocks follow.
        Call(value ? Need::State : Need::IfLive, [&](IZuVstEffect2* e) {
            m_active = value != 0;
            return e ? e->SetActive(value ? TRUE : FALSE) : S_OK;
        });
        return 0;
    case effStartProcess:
    case effStopProcess:
        Call(Need::IfLive, [&](IZuVstEffect2* e) {
            m_processing = opcode == effStartProcess;
            return e ? e->SetProcessing(m_processing ? TRUE : FALSE) : S_OK;
        });
        return 0;
    case effGetParamName:
    case effGetParamLabel:
    case effGetParamDisplay: {
        if (index < 0 || index >= m_params || !ptr) return 0;
        const HRESULT hr = Call(Need::Start, [&](IZuVstEffect2* e) {
            return text(
                e,
                [&](IZuVstEffect2* fx, WCHAR* w) {
                    return opcode == kEffGetParamName   ? fx->GetParameterName(index, w, 256)
                           : opcode == effGetParamLabel ? fx->GetParameterLabel(index, w, 256)
                                                        : fx->GetParameterDisplay(index, w, 256);
                },
                ptr, kParamTextBytes);
        });
        // On failure the host gets empty text, or "crashed" for a value display while the plug-in
        // is down.
        if (FAILED(hr)) CopyText(ptr, kParamTextBytes, opcode == effGetParamDisplay && m_down.load() ? "crashed" : "");
        return 0;
    }
    case effSetProgram:
        Call(Need::State, [&](IZuVstEffect2* e) {
            m_program = int32_t(value);
            // A new program replaces every value, so host changes before it are no longer kept for
            // a restart; afterwards all values are read back.
            for (int32_t i = 0; i < m_params; ++i) m_touched[i].store(0);
            if (!e) return S_OK;
            const HRESULT hr = e->SetProgram(int32_t(value));
            if (SUCCEEDED(hr)) ReadParameters(m_live.load(), true);
            return hr;
        });
        return 0;
    case effGetProgram: {
        // While the plug-in cannot answer, the last program the host set, or 0.
        int32_t program = std::max(m_program, 0);
        Call(Need::Start, [&](IZuVstEffect2* e) { return e ? e->GetProgram(&program) : RPC_E_DISCONNECTED; });
        return program;
    }
    case effGetProgramName:
    case effGetProgramNameIndexed: {
        if (!ptr) return 0;
        // -1 asks the plug-in for its current program's name.
        const int32_t which = opcode == effGetProgramName ? -1 : index;
        const HRESULT hr = Call(Need::Start, [&](IZuVstEffect2* e) {
            return text(
                e, [&](IZuVstEffect2* fx, WCHAR* w) { return fx->GetProgramName(which, w, 256); }, ptr,
                kProgramNameBytes);
        });
        if (FAILED(hr)) CopyText(ptr, kProgramNameBytes, "");
        return SUCCEEDED(hr) ? 1 : 0;
    }
    case effSetProgramName: {
        if (!ptr) return 0;
        const std::u16string name = platform::Utf8ToWideString(static_cast<const char*>(ptr));
        Call(Need::Start, [&](IZuVstEffect2* e) { return e ? e->SetProgramName(name.c_str()) : RPC_E_DISCONNECTED; });
        return 0;
    }
    case effGetChunk: {
        if (!ptr) return 0;
        // Index 0 asks for the bank, anything else the program.
        const BOOL bank = index == 0 ? TRUE : FALSE;
        intptr_t size = 0;
        Call(Need::Start, [&](IZuVstEffect2* e) {
            IStream* stream = nullptr;
            HRESULT hr = e ? ZuCreateMemoryStream(nullptr, 0, &stream) : RPC_E_DISCONNECTED;
            uint32_t bytes = 0;
            if (SUCCEEDED(hr)) hr = e->GetChunk(bank, stream, &bytes);
            const void* data = nullptr;
            uint64_t have = 0;
            if (SUCCEEDED(hr)) hr = ZuMemoryStream_GetBytes(stream, &data, &have);
            // An empty chunk, or one whose read-back size differs from what the plug-in reported,
            // is refused as E_UNEXPECTED.
            if (SUCCEEDED(hr) && have == bytes && bytes > 0) {
                m_chunkOut.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
                // What the host read is the state a fresh instance starts from.
                m_chunk = m_chunkOut;
                m_haveChunk = true;
                m_chunkBank = bank;
                // A chunk now holds the whole state, so no program and no touched parameters are
                // replayed over it.
                m_program = -1;
                for (int32_t i = 0; i < m_params; ++i) m_touched[i].store(0);
            } else if (!e && m_haveChunk && m_chunkBank == bank) {
                // Down: the session still saves the last state the plug-in had.
                m_chunkOut = m_chunk;
                hr = S_OK;
            } else if (SUCCEEDED(hr)) {
                hr = E_UNEXPECTED;
            }
            if (stream) stream->Release();
            if (SUCCEEDED(hr)) size = intptr_t(m_chunkOut.size());
            return hr;
        });
        *static_cast<void**>(ptr) = size ? m_chunkOut.data() : nullptr;
        return size;
    }
    case effSetChunk: {
        // An empty chunk, or one over ZUVST_MAX_CHUNK_BYTES, is refused before anything is kept.
        if (!ptr || value <= 0 || uint64_t(value) > ZUVST_MAX_CHUNK_BYTES) return 0;
        const HRESULT hr = Call(Need::State, [&](IZuVstEffect2* e) {
            const auto* bytes = static_cast<const uint8_t*>(ptr);
            // Kept as the restore state before it is sent, so with no instance the start that
            // follows gives it to the plug-in.
            m_chunk.assign(bytes, bytes + value);
            m_haveChunk = true;
            m_chunkBank = index == 0 ? TRUE : FALSE;
            m_program = -1;
            for (int32_t i = 0; i < m_params; ++i) m_touched[i].store(0);
            if (!e) return S_OK;
            IStream* stream = nullptr;
            HRESULT r = ZuCreateMemoryStream(ptr, uint32_t(value), &stream);
            if (SUCCEEDED(r)) {
                r = e->SetChunk(m_chunkBank, stream, uint32_t(value));
                stream->Release();
            }
            // Values are read back, since the chunk set them all.
            if (SUCCEEDED(r)) ReadParameters(m_live.load(), true);
            return r;
        });
        return SUCCEEDED(hr) ? 1 : 0;
    }
    case effCanBeAutomated:
        // Only S_OK counts as automatable; S_FALSE and failures give 0.
        return Call(Need::Start, [&](IZuVstEffect2* e) { return e ? e->CanBeAutomated(index) : RPC_E_DISCONNECTED; }) ==
                       S_OK
                   ? 1
                   : 0;
    case effString2Parameter: {
        if (!ptr || index < 0 || index >= m_params) return 0;
        const std::u16string what = platform::Utf8ToWideString(static_cast<const char*>(ptr));
        const HRESULT hr = Call(Need::Start, [&](IZuVstEffect2* e) {
            if (!e) return RPC_E_DISCONNECTED;
            HRESULT r = e->StringToParameter(index, what.c_str());
            float v = 0;
            // The plug-in's resulting value is read back and marked touched, so GetParameter
            // reports it and a restart sends it.
            if (r == S_OK && SUCCEEDED(e->GetParameter(index, &v))) {
                m_values[index].store(v);
                m_touched[index].store(1);
            }
            return r;
        });
        return hr == S_OK ? 1 : 0;
    }
    case effGetParameterProperties: {
        if (!ptr || index < 0 || index >= m_params) return 0;
        ZUVSTPARAMPROPS p {};
        if (Call(Need::Start, [&](IZuVstEffect2* e) {
                return e ? e->GetParameterProperties(index, &p) : RPC_E_DISCONNECTED;
            }) != S_OK)
            return 0;
        auto* out = static_cast<VstParameterProperties*>(ptr);
        *out = VstParameterProperties {};
        out->stepFloat = p.stepFloat;
        out->smallStepFloat = p.smallStepFloat;
        out->largeStepFloat = p.largeStepFloat;
        CopyWide(out->label, sizeof out->label, p.label);
        CopyWide(out->shortLabel, sizeof out->shortLabel, p.shortLabel);
        out->flags = p.flags;
        out->minInteger = p.minInteger;
        out->maxInteger = p.maxInteger;
        out->stepInteger = p.stepInteger;
        out->largeStepInteger = p.largeStepInteger;
        return 1;
    }
    case effCanDo: {
        if (!ptr) return 0;
        const std::u16string what = platform::Utf8ToWideString(static_cast<const char*>(ptr));
        int32_t answer = ZUVST_CANDO_UNKNOWN;
        Call(Need::Start, [&](IZuVstEffect2* e) { return e ? e->CanDo(what.c_str(), &answer) : RPC_E_DISCONNECTED; });
        // Stays unknown when no effect could answer.
        return answer;
    }
    case effGetTailSize: {
        int32_t tail = 0;
        Call(Need::Start, [&](IZuVstEffect2* e) { return e ? e->GetTailSize(&tail) : RPC_E_DISCONNECTED; });
        return tail;
    }
    case effSetBypass:
        return Call(Need::Start,
                    [&](IZuVstEffect2* e) {
                        // Recorded whatever the call returns, so a restart reapplies it.
                        m_bypass = value ? TRUE : FALSE;
                        return e ? e->SetBypass(m_bypass) : RPC_E_DISCONNECTED;
                    }) == S_OK
                   ? 1
                   : 0;
    case effEditGetRect:
        // Known once the editor has opened (the effect has no slot for it before).
        if (!ptr) return 0;
        *static_cast<ERect**>(ptr) = m_editorOpen ? &m_editorRect : nullptr;
        return m_editorOpen ? 1 : 0;
    case effEditOpen: {
        // ptr is the host's X11 window: the plug-in in its server draws into it (X11 windows belong to the
        // display, not to a process).
        ZURECT rect {};
        const HRESULT hr = Call(Need::Start, [&](IZuVstEffect2* e) {
            HRESULT r = e ? e->EditorOpen(ZUWINDOW(reinterpret_cast<uintptr_t>(ptr)), &rect) : RPC_E_DISCONNECTED;
            if (SUCCEEDED(r)) {
                m_editorParent = ZUWINDOW(reinterpret_cast<uintptr_t>(ptr));
                m_editorOpen = true;
                // ERect's order is top, left, bottom, right, each narrowed to 16 bits.
                m_editorRect = ERect {int16_t(rect.top), int16_t(rect.left), int16_t(rect.bottom), int16_t(rect.right)};
            }
            return r;
        });
        return SUCCEEDED(hr) ? 1 : 0;
    }
    case effEditIdle:
        Call(Need::IfLive, [&](IZuVstEffect2* e) { return e && m_editorOpen ? e->EditorIdle() : S_OK; });
        return 0;
    case effEditClose:
        Call(Need::IfLive, [&](IZuVstEffect2* e) {
            const bool open = m_editorOpen;
            // Forgotten even with no instance, so a restart does not reopen an editor the host
            // closed.
            m_editorOpen = false;
            return e && open ? e->EditorClose() : S_OK;
        });
        return 1;
    case effBeginSetProgram:
    case effEndSetProgram:
        Call(Need::IfLive, [&](IZuVstEffect2* e) {
            return !e ? S_OK : opcode == effBeginSetProgram ? e->BeginSetProgram() : e->EndSetProgram();
        });
        return 0;
    case effIdle: Call(Need::IfLive, [&](IZuVstEffect2* e) { return e ? e->Idle() : S_OK; }); return 0;
    case effGetSpeakerArrangement: {
        // The plug-in's, in records of the stand-in's that stay until the next call.
        if (!value || !ptr) return 0;
        ZUVSTSPEAKERS in {}, out {};
        if (Call(Need::Start, [&](IZuVstEffect2* e) {
                return e ? e->GetSpeakerArrangement(&in, &out) : RPC_E_DISCONNECTED;
            }) != S_OK)
            return 0;
        ToVst(in, &m_speakerRecords[0]);
        ToVst(out, &m_speakerRecords[1]);
        *reinterpret_cast<VstSpeakerArrangement**>(value) = &m_speakerRecords[0].head;
        *static_cast<VstSpeakerArrangement**>(ptr) = &m_speakerRecords[1].head;
        return 1;
    }
    case effSetSpeakerArrangement: {
        ZUVSTSPEAKERS in {}, out {};
        if (!value || !ptr || !FromVst(reinterpret_cast<const VstSpeakerArrangement*>(value), &in) ||
            !FromVst(static_cast<const VstSpeakerArrangement*>(ptr), &out))
            return 0;
        // Kept for a fresh plug-in, which is given it before it is switched on.
        return Call(Need::Start,
                    [&](IZuVstEffect2* e) {
                        // Recorded even when the call fails, so a fresh instance is given it.
                        m_speakers[0] = in;
                        m_speakers[1] = out;
                        m_haveSpeakers = true;
                        return e ? e->SetSpeakerArrangement(&in, &out) : RPC_E_DISCONNECTED;
                    }) == S_OK
                   ? 1
                   : 0;
    }
    case effGetMidiProgramName: {
        auto* p = static_cast<MidiProgramName*>(ptr);
        // The index is a MIDI channel, 0 to 15.
        if (!p || index < 0 || index > 15) return 0;
        ZUVSTMIDIPROGRAM z {};
        z.index = p->thisProgramIndex;
        int32_t count = 0;
        if (Call(Need::Start, [&](IZuVstEffect2* e) {
                return e ? e->GetMidiProgramName(index, &z, &count) : RPC_E_DISCONNECTED;
            }) != S_OK)
            return 0;
        ProgramFromServer(z, p);
        return std::max(count, 0);
    }
    case effGetCurrentMidiProgram: {
        auto* p = static_cast<MidiProgramName*>(ptr);
        // -1 for bad input, a failed call or no current program.
        if (!p || index < 0 || index > 15) return -1;
        ZUVSTMIDIPROGRAM z {};
        z.index = p->thisProgramIndex;
        int32_t current = -1;
        if (Call(Need::Start,
                 [&](IZuVstEffect3* e) {
                     return e ? e->GetCurrentMidiProgram(index, &z, &current) : RPC_E_DISCONNECTED;
                 }) != S_OK ||
            current < 0)
            return -1;
        ProgramFromServer(z, p);
        // The current program's index is written back into the host's record.
        p->thisProgramIndex = current;
        return current;
    }
    case effGetMidiProgramCategory: {
        auto* c = static_cast<MidiProgramCategory*>(ptr);
        if (!c || index < 0 || index > 15) return 0;
        ZUVSTMIDICATEGORY z {};
        z.index = c->thisCategoryIndex;
        int32_t count = 0;
        if (Call(Need::Start, [&](IZuVstEffect3* e) {
                return e ? e->GetMidiProgramCategory(index, &z, &count) : RPC_E_DISCONNECTED;
            }) != S_OK)
            return 0;
        z.name[63] = 0; // the server's record, trusted no further than its size
        CopyWide(c->name, sizeof c->name, z.name);
        c->parentCategoryIndex = z.parentCategory;
        c->flags = z.flags;
        return std::max(count, 0);
    }
    case effHasMidiProgramsChanged:
        if (index < 0 || index > 15) return 0;
        return Call(Need::Start,
                    [&](IZuVstEffect3* e) { return e ? e->HasMidiProgramsChanged(index) : RPC_E_DISCONNECTED; }) == S_OK
                   ? 1
                   : 0;
    case effGetMidiKeyName: {
        auto* k = static_cast<MidiKeyName*>(ptr);
        if (!k || index < 0 || index > 15) return 0;
        WCHAR name[64] = {};
        const HRESULT hr = Call(Need::Start, [&](IZuVstEffect2* e) {
            return e ? e->GetMidiKeyName(index, k->thisProgramIndex, k->thisKeyNumber, name, 64) : RPC_E_DISCONNECTED;
        });
        // Anything but S_OK leaves the host an empty key name.
        CopyWide(k->keyName, sizeof k->keyName, hr == S_OK ? name : u"");
        return hr == S_OK ? 1 : 0;
    }
    default:
        // Not carried: vendor exchanges, whose buffer's size only the plug-in and its host know.
        return 0;
    }
}

} // namespace zuvst::standin

namespace {

zuvst::vst2::AEffect* Entry(zuvst::vst2::HostCallbackProc host)
{
    using namespace zuvst::standin;
    if (!host) return nullptr;
    const std::string self = zuvst::platform::ModuleFilePath(reinterpret_cast<const void*>(&Entry));
    Record record;
    std::string why;
    if (ReadRecord(self + kRecordSuffix, &record, &why)) {
        std::string changed;
        // A target that changed still runs (its identity comes from it live); one that is gone cannot.
        if (!TargetUnchanged(record, &changed) && access(record.target.c_str(), F_OK) != 0) why = changed;
    }
    try {
        auto* standIn = new StandIn(host, std::move(record), std::move(why));
        return standIn->Effect();
    } catch (...) {
        return nullptr;
    }
}

} // namespace

extern "C" {
// The entry point hosts look up; every entry point leads to the same Entry.
ZUVST_EXPORT zuvst::vst2::AEffect* VSTPluginMain(zuvst::vst2::HostCallbackProc host) { return Entry(host); }
// The older entry point's name, which C++ keeps for the program's own.
ZUVST_EXPORT zuvst::vst2::AEffect* StandInMain(zuvst::vst2::HostCallbackProc host) __asm__("main");
// Defined under the assembler name "main" given by its declaration.
zuvst::vst2::AEffect* StandInMain(zuvst::vst2::HostCallbackProc host) { return Entry(host); }
}
