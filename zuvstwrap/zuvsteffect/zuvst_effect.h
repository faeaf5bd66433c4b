// CZuVstEffect: one loaded instance of a VST 2 plug-in, driven through IZuVstEffect and its extensions
// IZuVstEffect2 and IZuVstEffect3.
//
// Owner: made with one reference by the factory's CreateEffect (which hands it to the caller through
// QueryInterface and drops its own) or by RunProbe (which releases it on the same thread). The last Release
// destroys it: effClose, the master released, the library freed. g_cLiveEffects counts the objects between
// constructor and destructor, loaded or not (the server's lifetime rule).
//
// Threads. Three kinds of thread touch an effect; only m_state, the idle guards and m_pMaster (under
// m_masterLock) and the count m_cRef are made safe for that, everything else relies on the rules below.
// - The control thread (the server's apartment thread; in process, the host's, one call at a time) makes
//   every IZuVstEffect call but Process. It alone writes the settings (m_sampleRate, m_blockSize, the sample
//   types and kernels) and, in the constructor and destructor only, m_pEffect, m_hLibrary and m_szPath.
// - The audio thread (the host's own in process; in the server, the lane thread serving the host thread
//   that calls) runs Process, one block at a time per effect (a second lane is refused). It alone uses the
//   channel buffers and reads the sample type and kernels unlocked: the host must not change them during a
//   block. A lane's reference goes back only once no block is under way in it, so the destructor never
//   frees the buffers under a block.
// - The plug-in's own threads, and the two above inside a plug-in call, reach the effect only through
//   HostCallback: they read m_pEffect, m_szPath, m_sampleRate and m_blockSize, set and read m_state, fill
//   the answer buffers m_timeInfo and m_szDirectory (one per effect: two threads asking at once share it,
//   as the VST 2 answer is a pointer), and use the master through a reference of their own. Their reads of
//   rate and block size are unordered with the control thread's writes: VST 2 hosts change those only while
//   the plug-in is suspended. A plug-in must have stopped its threads when effClose returns; a later
//   callback would find a destroyed effect behind resvd1.
#ifndef ZUVST_ZUVST_EFFECT_H
#define ZUVST_ZUVST_EFFECT_H

#include <atomic>
#include <mutex>

#include "platform/library.h"
#include "zuvst/interfaces.h"
#include "zuvst/support.h"
#include "zuvstwrap/zuvsteffect/vst2_abi.h"

namespace zuvst {

// Bits of CZuVstEffect::m_state.
constexpr uint32_t EFFECT_EDITOR_OPEN = 0x1;
constexpr uint32_t EFFECT_WANTS_IDLE = 0x2;
constexpr uint32_t EFFECT_IS_SHELL = 0x4;
constexpr uint32_t EFFECT_PROCESSING = 0x8;
constexpr uint32_t EFFECT_RESUMED = 0x10;

constexpr size_t kPathUnits = 260;

class CZuVstEffect final : public IZuVstEffect3 {
public:
    // Loads the plug-in; the object is returned whatever the status, which goes to *status.
    CZuVstEffect(const WCHAR* path, int32_t uniqueID, HRESULT* status);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetEffectName(WCHAR* text, int32_t capacity) override;
    HRESULT GetVendorString(WCHAR* text, int32_t capacity) override;
    HRESULT GetProductString(WCHAR* text, int32_t capacity) override;
    HRESULT GetInfo(ZUVSTEFFECTINFO* info) override;
    HRESULT ShellGetNextPlugin(int32_t* uniqueID, WCHAR* name, int32_t capacity) override;
    HRESULT SetMaster(IUnknown* master) override;
    HRESULT Idle() override;
    HRESULT Stop(BOOL suspend) override;
    HRESULT Start(BOOL forceResume) override;
    HRESULT SetSampleRate(double rate) override;
    HRESULT SetSampleType(ZUSAMPLETYPE type) override;
    HRESULT SetBlockSize(int32_t size) override;
    HRESULT GetParameterProperties(int32_t index, ZUVSTPARAMPROPS* props) override;
    HRESULT GetParameterName(int32_t index, WCHAR* text, int32_t capacity) override;
    HRESULT GetParameterDisplay(int32_t index, WCHAR* text, int32_t capacity) override;
    HRESULT GetParameterLabel(int32_t index, WCHAR* text, int32_t capacity) override;
    HRESULT GetParameter(int32_t index, float* value) override;
    HRESULT SetParameter(int32_t index, float value) override;
    HRESULT GetInitialDelay(int32_t* samples) override;
    HRESULT GetTailSize(int32_t* samples) override;
    HRESULT Process(const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,
                    int32_t bytesPerSample) override;
    HRESULT Reserved(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t) override;
    HRESULT GetProgram(int32_t* program) override;
    HRESULT SetProgram(int32_t program) override;
    HRESULT GetProgramName(int32_t index, WCHAR* text, int32_t capacity) override;
    HRESULT SetProgramName(const WCHAR* text) override;
    HRESULT SaveProgram(IStream* stream, uint32_t* written) override;
    HRESULT LoadProgram(IStream* stream) override;
    HRESULT SaveBank(IStream* stream, uint32_t* written) override;
    HRESULT LoadBank(IStream* stream, int32_t program) override;
    HRESULT EditorOpen(ZUWINDOW parent, ZURECT* rect) override;
    HRESULT EditorIdle() override;
    HRESULT EditorClose() override;
    // IZuVstEffect2 (extension.cpp; the blocks in audio_path.cpp).
    HRESULT ProcessEvents(const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,
                          int32_t bytesPerSample, const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut) override;
    HRESULT ProcessPlanar(const void* const* inputs, int32_t inChannels, void* const* outputs, int32_t outChannels,
                          int32_t frames, ZUSAMPLETYPE type, const ZUVSTEVENTLIST* events,
                          ZUVSTEVENTBUFFER* eventsOut) override;
    HRESULT GetChunk(BOOL bank, IStream* stream, uint32_t* size) override;
    HRESULT SetChunk(BOOL bank, IStream* stream, uint32_t size) override;
    HRESULT CanDo(const WCHAR* what, int32_t* answer) override;
    HRESULT SetBypass(BOOL bypass) override;
    HRESULT GetSpeakerArrangement(ZUVSTSPEAKERS* input, ZUVSTSPEAKERS* output) override;
    HRESULT SetSpeakerArrangement(const ZUVSTSPEAKERS* input, const ZUVSTSPEAKERS* output) override;
    HRESULT SetProcessPrecision(ZUSAMPLETYPE type) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetProcessing(BOOL processing) override;
    HRESULT StringToParameter(int32_t index, const WCHAR* text) override;
    HRESULT CanBeAutomated(int32_t index) override;
    HRESULT BeginSetProgram() override;
    HRESULT EndSetProgram() override;
    HRESULT GetCategory(int32_t* category, int32_t* vstVersion) override;
    HRESULT GetMidiProgramName(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* count) override;
    HRESULT GetMidiKeyName(int32_t channel, int32_t program, int32_t key, WCHAR* text, int32_t capacity) override;
    HRESULT VendorSpecific(int32_t index, int64_t value, float opt, const void* in, uint32_t inBytes, void* out,
                           uint32_t outCapacity, uint32_t* outBytes, int64_t* result) override;
    // IZuVstEffect3 (extension.cpp).
    HRESULT GetCurrentMidiProgram(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* current) override;
    HRESULT GetMidiProgramCategory(int32_t channel, ZUVSTMIDICATEGORY* category, int32_t* count) override;
    HRESULT HasMidiProgramsChanged(int32_t channel) override;

    // The guarded dispatcher forms, on the calling thread; each answers -1 after a fault or without a descriptor.
    intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    intptr_t DispatchGetString(int32_t opcode, int32_t index, WCHAR* text, int32_t capacity);
    intptr_t DispatchSetString(int32_t opcode, int32_t index, const WCHAR* text);

    uint32_t StateBits() const { return m_state.load(std::memory_order_relaxed); } // any thread
    // The answer buffer of audioMasterGetDirectory (kStringBufferBytes).
    char* DirectoryBuffer() { return m_szDirectory; }
    // The plug-in's own descriptor (its memory), valid while the effect lives; null when not loaded.
    vst2::AEffect* Descriptor() const { return m_pEffect; }

private:
    friend intptr_t ZU_VST_CALL HostCallback(vst2::AEffect*, int32_t, int32_t, intptr_t, void*, float);

    ~CZuVstEffect();
    HRESULT LoadPlugin(const WCHAR* path, int32_t uniqueID);
    void UnloadPlugin();
    bool IsUnchosenShell() const;
    HRESULT FetchVendorOrProduct(int32_t opcode, WCHAR* text, int32_t capacity);
    void SetState(uint32_t bits) { m_state.fetch_or(bits, std::memory_order_relaxed); }
    void ClearState(uint32_t bits) { m_state.fetch_and(~bits, std::memory_order_relaxed); }
    void SwitchProgram(intptr_t program);
    bool EnsureChannelBuffers(int32_t frames, int32_t inputs, int32_t outputs);
    void ReleaseChannelBuffers();
    void DistributeInput(const void* input, int32_t inChannels, int32_t frames, int32_t inputs, int32_t outputs);
    void CollectOutput(void* output, int32_t outChannels, int32_t frames, int32_t outputs);
    // A block's events (checked by the caller) handed to the plug-in (effProcessEvents); from then until
    // EndEvents the plug-in's own on this thread (audioMasterProcessEvents) go to eventsOut. False: no memory.
    bool BeginEvents(const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut);
    void EndEvents();
    void ReleaseBlockRecords();
    // The plug-in's events (audioMasterProcessEvents), on whichever thread it sends them.
    intptr_t TakePluginEvents(const vst2::VstEvents* events, IZuVstMaster2* master);
    bool ProcessPlanarReplacing(const void* const* inputs, int32_t inChannels, void* const* outputs,
                                int32_t outChannels, int32_t frames, bool doubles, int32_t ins, int32_t outs);
    // The plug-in's raw chunk (effGetChunk), checked; its memory, valid until the plug-in is next called.
    HRESULT FetchChunk(int32_t index, const uint8_t** chunk, uint32_t* size);
    // size bytes from the stream to the plug-in (effSetChunk), with a zero byte after them.
    HRESULT PassChunk(IStream* stream, uint32_t size, int32_t index);
    // Presets.
    void ProgramNameField(char field[28]);
    HRESULT SaveChunkRecord(IStream* stream, uint32_t* written, int32_t index, const char* name);
    HRESULT LoadChunk(IStream* stream, int32_t headBytes, int32_t index, const char** nameField, char* head);
    // Atomic: the apartment thread makes almost every AddRef and Release, but an audio lane takes its
    // reference on its own thread while the apartment may release another. The last Release still lands on
    // the apartment thread, because a lane hands its reference back there.
    std::atomic<int32_t> m_cRef {1};
    WCHAR m_szPath[kPathUnits] = {};
    platform::LibraryHandle m_hLibrary = nullptr;
    vst2::AEffect* m_pEffect = nullptr;
    // The host's master, one reference of ours. Plug-in threads use it while the control thread may swap it:
    // each use takes a reference of its own under m_masterLock (AcquireMaster), and a swap (SetMaster, the
    // unload) releases the old one outside the lock (ExchangeMaster). The lock covers the pointer and a use's
    // AddRef only, never a call into the plug-in or any other master method.
    IZuVstMaster* m_pMaster = nullptr;
    // The same master's extension when it offers one (a reference of ours too), under the same lock.
    IZuVstMaster2* m_pMaster2 = nullptr;
    std::mutex m_masterLock;
    IZuVstMaster* AcquireMaster(IZuVstMaster2** extension = nullptr);
    // Swaps both and gives the old ones back, outside the lock.
    void ExchangeMaster(IZuVstMaster* next, IZuVstMaster2* extension);
    std::atomic<uint32_t> m_state {0}; // EFFECT_* bits; plug-in threads set WANTS_IDLE and read EDITOR_OPEN
    float m_sampleRate = 0.0f;         // control thread writes; callbacks read
    int32_t m_blockSize = 0;           // control thread writes; callbacks read
    // 1 while effIdle (effEditIdle) runs, so that a plug-in asking for idle inside it is not re-entered. A
    // check then a set, not a lock: it stops recursion on one thread, not two threads.
    std::atomic<int32_t> m_idleGuard {0};
    std::atomic<int32_t> m_editIdleGuard {0};
    // What effEditOpen was given (platform/editor_parent.h) while the editor is open; a plug-in's size request
    // may come on any thread.
    std::atomic<void*> m_editorParent {nullptr};
    vst2::VstTimeInfo m_timeInfo {}; // answer to audioMasterGetTime, read by the plug-in after the callback
    // Answer to audioMasterGetDirectory; the plug-in may read it after the callback returns.
    char m_szDirectory[vst2::kStringBufferBytes] = {};
    // The audio thread's channel buffers (see MakeTable), remade when a block needs more room or the plug-in's
    // channel counts change; freed by the unload.
    float** m_ppInputs = nullptr;
    float** m_ppOutputs = nullptr;
    int32_t m_bufferCapacity = 0;
    int32_t m_tableInputs = 0; // the channel counts the tables were made for
    int32_t m_tableOutputs = 0;
    // Written by SetSampleType (control thread), read by Process (audio thread) unlocked.
    ZUSAMPLETYPE m_hostSampleType = ZUSAMPLETYPE_FLOAT32;
    ZUSAMPLETYPE m_pluginSampleType = ZUSAMPLETYPE_FLOAT32;
    ZUCOPYCHANNELSPROC m_pfnInputKernel = nullptr;
    ZUCOPYCHANNELSPROC m_pfnOutputKernel = nullptr;
    // The audio thread's records for the plug-in's events (effProcessEvents), made on the first block with
    // events and kept for the largest count seen; freed by the unload.
    struct EventRecords;
    EventRecords* m_pEventRecords = nullptr;
    // The audio thread's table of planar channel pointers, plug-in inputs then outputs.
    void** m_ppPlanar = nullptr;
    int32_t m_planarSlots = 0;
};

// Unique IDs of the plug-ins whose parameter 0 is set again after a block-size change.
extern const int32_t g_rgBlockSizeRefreshIDs[6];

} // namespace zuvst

#endif
