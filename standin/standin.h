// The stand-in: a VST 2 plug-in of ours that a host loads in place of a real one, which runs in a server.
// One more host of the effect, above the launcher: it owns what a host expects of a plug-in (identity, the
// dispatcher, a block on time) and what comes back after a crash (the last state, the restart, the log).
#ifndef ZUVST_STANDIN_STANDIN_H
#define ZUVST_STANDIN_STANDIN_H

#include <zuvst/interfaces.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/record.h"
#include "zuvstwrap/zuvsteffect/vst2_abi.h"
#include "zuvstwrap/zuvsteffect/vst2_speakers.h"

namespace zuvst::standin {

class StandIn;

// What a control call needs of the effect.
enum class Need {
    Start,  // start the server if it has never run
    IfLive, // only when the effect is there now
    State,  // a state setter: kept first; without an effect the start (which gives it the state) is the call
};

// The plug-in's callbacks, from the server, on to the host's audioMasterCallback.
class Master final : public IZuVstMaster2 {
public:
    explicit Master(StandIn* owner) : m_owner(owner) {}
    void Detach() { m_owner.store(nullptr); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT Automate(int32_t index, float value) override;
    HRESULT Idle() override;
    HRESULT UpdateDisplay() override;
    HRESULT GetTime(ZUVSTTIMEINFO* time) override;
    HRESULT TempoAt(int32_t samplePos, int32_t* tempo) override;
    HRESULT SizeWindow(int32_t width, int32_t height) override;
    HRESULT BeginEdit(int32_t index) override;
    HRESULT EndEdit(int32_t index) override;
    HRESULT IoChanged(ZUVSTEFFECTINFO* info) override;
    HRESULT SendEvents(const ZUVSTEVENTLIST* events) override;
    HRESULT GetSampleRate(double* rate) override;
    HRESULT GetBlockSize(int32_t* frames) override;
    HRESULT GetProcessLevel(int32_t* level) override;
    HRESULT CanDo(const WCHAR* what, int32_t* answer) override;
    HRESULT GetLanguage(int32_t* language) override;
    HRESULT GetDirectory(WCHAR* text, int32_t capacity) override;
    HRESULT GetVendorString(WCHAR* text, int32_t capacity) override;
    HRESULT GetProductString(WCHAR* text, int32_t capacity) override;
    HRESULT GetVendorVersion(int32_t* version) override;

private:
    intptr_t Host(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    std::atomic<StandIn*> m_owner;
    std::atomic<ULONG> m_refs {1};
};

// One server and the effect in it.
struct Instance {
    IZuVstEffect3* effect = nullptr;
    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    bool shared = false;
    uint32_t generation = 0; // which start of the plug-in this is
};

// The notes a plug-in may be holding, by MIDI channel and key, and those whose note-off went with a block the
// plug-in may not have had: owed to it. A fixed table, used on the audio thread alone.
class HeldNotes {
public:
    // The events of a block: answered, they reached the plug-in; else they may or may not have.
    void Note(const ZUVSTEVENT* events, int32_t count, bool answered);
    // Note-offs at frame 0 for owed notes, put before the count events at events (room for room in all);
    // returns how many were put.
    int32_t PutOwed(ZUVSTEVENT* events, int32_t count, int32_t room) const;
    void Clear() { *this = HeldNotes {}; }
    uint32_t generation = 0; // of the instance the table is about

private:
    static bool Test(const uint64_t (&bits)[2], int key) { return (bits[key >> 6] >> (key & 63)) & 1; }
    static void Set(uint64_t (&bits)[2], int key, bool on)
    {
        const uint64_t bit = uint64_t(1) << (key & 63);
        bits[key >> 6] = on ? bits[key >> 6] | bit : bits[key >> 6] & ~bit;
    }
    uint64_t m_held[16][2] {};
    uint64_t m_owed[16][2] {};
};

// What a stand-in is told by its environment.
struct Settings {
    uint32_t deadlineUs = 0;   // 0: the block's own duration
    uint32_t hangMs = 300;     // a block left unanswered this long: the server is ended
    uint32_t callMs = 3000;    // a control call
    uint32_t createMs = 15000; // loading the plug-in in a fresh server
    bool shared = false;       // one server for the host process
    static Settings FromEnvironment(const Record& record);
};

class StandIn {
public:
    // broken: the reason the target cannot be reached (the stand-in then loads silent and says why).
    StandIn(vst2::HostCallbackProc host, Record record, std::string broken);
    ~StandIn();
    vst2::AEffect* Effect() { return &m_fx; }

    intptr_t Dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    void SetParameter(int32_t index, float value);
    float GetParameter(int32_t index);
    void Process(void* const* inputs, void* const* outputs, int32_t frames, ZUSAMPLETYPE type);

    // From the master (a thread of the connection).
    intptr_t Host(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    void OnAutomate(int32_t index, float value);
    void OnIoChanged(const ZUVSTEFFECTINFO& info);
    bool TimeSnapshot(ZUVSTTIMEINFO* time);

private:
    // A control call on the live effect under the control lock and its time limit; starts the server the
    // first time. A lost server is handed to the supervisor.
    template <class F> HRESULT Call(Need need, F&& f);
    bool EnsureLive();
    HRESULT StartInstance(bool restore);
    void RetireInstance(const char* what);
    void Supervise();
    void Watch(); // one look, under the control lock
    void FlushParameters(Instance* live);
    HRESULT PrepareLane(IZuVstEffect2* effect);
    void ReadParameters(Instance* live, bool all);
    void Event(const char* what, const std::string& how);
    void SetDown(bool down);
    Instance* AcquireAudio();
    void ReleaseAudio() { m_audioHold.store(nullptr, std::memory_order_release); }
    void TakeEvents(const vst2::VstEvents* events);
    void SendEventsToHost(const ZUVSTEVENTBUFFER& out);
    void CaptureTime();
    std::string DisplayName() const;

    vst2::AEffect m_fx {};
    vst2::HostCallbackProc m_host;
    Record m_record;
    std::string m_broken;
    Settings m_settings;
    Master* m_master;

    // The live effect: the audio thread reads it through a hazard slot, others under m_control (recursive: a
    // host may call the dispatcher again from inside a callback the plug-in makes during a call).
    std::recursive_mutex m_control;
    std::atomic<Instance*> m_live {nullptr};
    std::atomic<Instance*> m_audioHold {nullptr};
    std::atomic<bool> m_everStarted {false};

    // The state kept as it passes, to give a fresh instance.
    std::atomic<double> m_rate {44100};
    int32_t m_blockSize = 1024;
    ZUSAMPLETYPE m_precision = ZUSAMPLETYPE_FLOAT32;
    bool m_active = false, m_processing = false;
    int32_t m_bypass = -1; // the last effSetBypass, -1 none
    // The last effSetSpeakerArrangement (input, output), and the records effGetSpeakerArrangement answers in.
    ZUVSTSPEAKERS m_speakers[2] {};
    bool m_haveSpeakers = false;
    vst2::SpeakerRecord m_speakerRecords[2] {};
    // The editor: open in the host's window parent, of the size the plug-in gave.
    ZUWINDOW m_editorParent = 0;
    bool m_editorOpen = false;
    vst2::ERect m_editorRect {};
    std::vector<uint8_t> m_chunk; // the last raw chunk set or read
    bool m_haveChunk = false, m_chunkBank = true;
    int32_t m_program = -1;          // the program chosen since that chunk, -1 none
    std::vector<uint8_t> m_chunkOut; // the bytes handed to the host by effGetChunk
    int32_t m_params = 0;
    std::unique_ptr<std::atomic<float>[]> m_values;
    std::unique_ptr<std::atomic<uint8_t>[]> m_dirty;   // to send to the plug-in
    std::unique_ptr<std::atomic<uint8_t>[]> m_touched; // changed since the chunk or program: to restore
    std::atomic<bool> m_anyDirty {false};

    // The audio thread's records, made once.
    std::vector<ZUVSTEVENT> m_eventsIn;
    std::vector<uint8_t> m_sysexIn;
    ZUVSTEVENTLIST m_pending {};
    std::vector<ZUVSTEVENT> m_eventsOut;
    std::vector<uint8_t> m_sysexOut;
    std::vector<vst2::VstMidiEvent> m_midiToHost;
    std::vector<vst2::VstMidiSysexEvent> m_sysexToHost;
    std::vector<uint8_t> m_listToHost;
    std::vector<float> m_scratch; // silent inputs for a host that passes none
    HeldNotes m_notes;
    uint32_t m_generations = 0; // starts of the plug-in, under m_control
    // The host's time at the start of the current block (a sequence lock: odd while written), in words that
    // are each atomic, so that a reader racing the writer reads no torn word and retries.
    std::atomic<uint32_t> m_timeSeq {0};
    static constexpr size_t kTimeWords = sizeof(ZUVSTTIMEINFO) / sizeof(uint64_t);
    std::atomic<uint64_t> m_time[kTimeWords] {};
    std::atomic<bool> m_timeValid {false};

    // Health, written by the audio thread and read by the supervisor.
    std::atomic<uint64_t> m_pendingSinceNs {0}; // the first block left unanswered, 0 when answered
    std::atomic<uint64_t> m_pendingLastNs {0};  // the latest block refused since
    std::atomic<bool> m_lost {false};           // a call found the server gone
    std::atomic<bool> m_wantStart {false};
    std::atomic<int32_t> m_laneFrames {0}; // the largest block a lane was too small for (audio thread writes)
    std::atomic<bool> m_wantLane {false};
    std::atomic<bool> m_down {false}; // crashed and not back yet: the name says so
    std::atomic<bool> m_gaveUp {false};
    std::atomic<int32_t> m_lastOpcode {-1};
    bool m_tellDisplay = false, m_tellIo = false; // host calls the supervisor makes outside the lock
    uint64_t m_nextAttemptMs = 0;                 // when down and not given up: the next start
    std::vector<uint64_t> m_restarts;             // times of the recent restarts, ms

    std::thread m_supervisor;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<int> m_notifiers; // notify-send processes to reap
};

} // namespace zuvst::standin

#endif
