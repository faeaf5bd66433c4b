// The three interfaces of the effect server, slots in call-layout order.
// Ownership, as everywhere here: an interface pointer handed out (CreateEffect, QueryInterface) carries one
// reference for the receiver to release; one passed in is only borrowed for the call unless the callee says
// it keeps it (SetMaster). Text buffers and records belong to the caller; capacities count UTF-16 units.
#ifndef ZUVST_INTERFACES_H
#define ZUVST_INTERFACES_H

#include "zuvst/types.h"

// The factory: slots 0-4 from IClassFactory, then 5 and 6. Usable from any thread, except that probes must
// not overlap (one probe record per process). CreateEffect's effect lives in the factory's process.
struct IZuVstEffectFactory : IClassFactory {
    virtual HRESULT ProbeEffect(const WCHAR* path, int32_t uniqueID, WCHAR* effectName, WCHAR* vendor, WCHAR* product,
                                ZUVSTEFFECTINFO* info, uint32_t timeLimit) = 0;                     // 5
    virtual HRESULT CreateEffect(const WCHAR* path, int32_t uniqueID, REFIID riid, void** ppv) = 0; // 6

protected:
    ~IZuVstEffectFactory() = default;
};

// What Process takes at most, in and out of process: larger counts are refused with E_INVALIDARG
// before any work. Tools that choose a block size check the same limits.
enum : int32_t {
    ZUVST_MAX_CHANNELS = 256,      // channels of the host buffer on either side
    ZUVST_MAX_BLOCK_FRAMES = 65536 // frames of one block
};

// One loaded plug-in. Threads: the control calls (every slot but Process) come from one thread at a time;
// Process from one audio thread at a time, beside them. Rate, block size and sample type are changed only
// while no block is under way (VST 2 wants the first two while suspended). An effect in this process counts
// its references without atomics: AddRef and Release from one thread at a time. A server's effect is
// reached through a proxy, usable from any thread.
struct IZuVstEffect : IUnknown {
    virtual HRESULT GetEffectName(WCHAR* text, int32_t capacity) = 0;                         // 3
    virtual HRESULT GetVendorString(WCHAR* text, int32_t capacity) = 0;                       // 4
    virtual HRESULT GetProductString(WCHAR* text, int32_t capacity) = 0;                      // 5
    virtual HRESULT GetInfo(ZUVSTEFFECTINFO* info) = 0;                                       // 6
    virtual HRESULT ShellGetNextPlugin(int32_t* uniqueID, WCHAR* name, int32_t capacity) = 0; // 7
    virtual HRESULT SetMaster(IUnknown* master) = 0;                                          // 8
    virtual HRESULT Idle() = 0;                                                               // 9
    virtual HRESULT Stop(BOOL suspend) = 0;                                                   // 10
    virtual HRESULT Start(BOOL forceResume) = 0;                                              // 11
    virtual HRESULT SetSampleRate(double rate) = 0;                                           // 12
    virtual HRESULT SetSampleType(ZUSAMPLETYPE type) = 0;                                     // 13
    virtual HRESULT SetBlockSize(int32_t size) = 0;                                           // 14
    virtual HRESULT GetParameterProperties(int32_t index, ZUVSTPARAMPROPS* props) = 0;        // 15
    virtual HRESULT GetParameterName(int32_t index, WCHAR* text, int32_t capacity) = 0;       // 16
    virtual HRESULT GetParameterDisplay(int32_t index, WCHAR* text, int32_t capacity) = 0;    // 17
    virtual HRESULT GetParameterLabel(int32_t index, WCHAR* text, int32_t capacity) = 0;      // 18
    virtual HRESULT GetParameter(int32_t index, float* value) = 0;                            // 19
    virtual HRESULT SetParameter(int32_t index, float value) = 0;                             // 20
    virtual HRESULT GetInitialDelay(int32_t* samples) = 0;                                    // 21
    virtual HRESULT GetTailSize(int32_t* samples) = 0;                                        // 22
    virtual HRESULT Process(const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,
                            int32_t bytesPerSample) = 0; // 23
    virtual HRESULT Reserved(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                             uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11, uint32_t a12, uint32_t a13,
                             uint32_t a14, uint32_t a15, uint32_t a16, uint32_t a17, uint32_t a18, uint32_t a19,
                             uint32_t a20,
                             uint32_t a21) = 0;                                       // 24
    virtual HRESULT GetProgram(int32_t* program) = 0;                                 // 25
    virtual HRESULT SetProgram(int32_t program) = 0;                                  // 26
    virtual HRESULT GetProgramName(int32_t index, WCHAR* text, int32_t capacity) = 0; // 27
    virtual HRESULT SetProgramName(const WCHAR* text) = 0;                            // 28
    virtual HRESULT SaveProgram(IStream* stream, uint32_t* written) = 0;              // 29
    virtual HRESULT LoadProgram(IStream* stream) = 0;                                 // 30
    virtual HRESULT SaveBank(IStream* stream, uint32_t* written) = 0;                 // 31
    virtual HRESULT LoadBank(IStream* stream, int32_t program) = 0;                   // 32
    virtual HRESULT EditorOpen(ZUWINDOW parent, ZURECT* rect) = 0;                    // 33
    virtual HRESULT EditorIdle() = 0;                                                 // 34
    virtual HRESULT EditorClose() = 0;                                                // 35

protected:
    ~IZuVstEffect() = default;
};

// The host's callback object. The effect keeps a reference from SetMaster until the next SetMaster (null
// gives it back) or its own end. Called on any thread: the plug-in's own threads, the audio thread inside
// Process, the control thread inside an effect call; from a server, on the host thread waiting in a call
// (for calls made inside it) or on a thread of the connection. It must allow calls from several threads.
struct IZuVstMaster : IUnknown {
    virtual HRESULT Automate(int32_t index, float value) = 0;       // 3
    virtual HRESULT Idle() = 0;                                     // 4
    virtual HRESULT UpdateDisplay() = 0;                            // 5
    virtual HRESULT GetTime(ZUVSTTIMEINFO* time) = 0;               // 6
    virtual HRESULT TempoAt(int32_t samplePos, int32_t* tempo) = 0; // 7
    virtual HRESULT SizeWindow(int32_t width, int32_t height) = 0;  // 8
    virtual HRESULT BeginEdit(int32_t index) = 0;                   // 9
    virtual HRESULT EndEdit(int32_t index) = 0;                     // 10

protected:
    ~IZuVstMaster() = default;
};

// The effect's extension: what a VST 2 host does beyond an offline effect host (MIDI, raw state, planar
// blocks, the questions a DAW asks). Asked of an effect with QueryInterface; its first slots are the
// effect's own, and the same threads rules hold. A block with events goes in one message with its samples;
// the events the plug-in sends during the block come back with the block's reply.
//
// Not carried, and why: effEditKeyDown/Up and effSetEditKnobMode (the editor is an X11 window that takes its
// own keys); effGetInputProperties/effGetOutputProperties and effGetParamCategory texts (no host we know
// of shows them before a plug-in's own editor); effSetTotalSampleToProcess, effSetPanLaw, effGetMidiKeyName
// for drum maps, effBeginLoadBank/effBeginLoadProgram (rare, and the fxp/fxb slots already check a preset's
// plug-in); effOfflineNotify/Prepare/Run and effProcessVarIo (offline processing, never seen in hosts on
// Linux); effGetErrorText, effIdentify, effConnectInput/Output and the other opcodes VST 2.4 deprecates.
struct IZuVstEffect2 : IZuVstEffect {
    // A block of interleaved samples as Process takes them, with events in (null: none) and room for the
    // events the plug-in sends (null: those go to IZuVstMaster2::SendEvents when the host offers it).
    // Refused with E_INVALIDARG: an event whose frame lies outside the block, more than the limits, a SysEx
    // event whose bytes lie outside its list; nothing of the block is processed then.
    virtual HRESULT ProcessEvents(const void* input, int32_t inChannels, void* output, int32_t outChannels,
                                  int32_t frames, int32_t bytesPerSample, const ZUVSTEVENTLIST* events,
                                  ZUVSTEVENTBUFFER* eventsOut) = 0; // 36
    // A block of planar samples, one buffer per channel: type ZUSAMPLETYPE_FLOAT32 (processReplacing) or
    // ZUSAMPLETYPE_FLOAT64 (processDoubleReplacing when the plug-in can, else through floats); events as in
    // ProcessEvents. inputs may be null (an instrument); an output buffer may be its input's. Channels the
    // plug-in has beyond the host's get silence in and are dropped out; the host's beyond the plug-in's are
    // left alone (in) or silenced (out).
    virtual HRESULT ProcessPlanar(const void* const* inputs, int32_t inChannels, void* const* outputs,
                                  int32_t outChannels, int32_t frames, ZUSAMPLETYPE type, const ZUVSTEVENTLIST* events,
                                  ZUVSTEVENTBUFFER* eventsOut) = 0; // 37
    // The plug-in's raw chunk (effGetChunk; bank TRUE: the bank's, else the program's) written to the
    // stream whole, *size its bytes; a null stream gives the size alone. A plug-in without chunks:
    // E_NOTIMPL; a chunk it reports as empty, negative, past ZUVST_MAX_CHUNK_BYTES or at a null pointer:
    // E_UNEXPECTED, nothing written.
    virtual HRESULT GetChunk(BOOL bank, IStream* stream, uint32_t* size) = 0; // 38
    // size bytes read from the stream handed to the plug-in (effSetChunk), followed in memory by one zero
    // byte it may rely on. A short stream: E_UNEXPECTED, the plug-in not called; size 0 or past the limit:
    // E_INVALIDARG.
    virtual HRESULT SetChunk(BOOL bank, IStream* stream, uint32_t size) = 0; // 39
    // effCanDo: *answer one of ZUVST_CANDO_*.
    virtual HRESULT CanDo(const WCHAR* what, int32_t* answer) = 0; // 40
    // effSetBypass: S_OK when the plug-in bypasses itself, S_FALSE when it cannot (the host bypasses).
    virtual HRESULT SetBypass(BOOL bypass) = 0; // 41
    // effGetSpeakerArrangement: the plug-in's input and output arrangements (either may be null).
    // E_NOTIMPL when it gives none; an arrangement of more than ZUVST_MAX_SPEAKERS: E_UNEXPECTED.
    virtual HRESULT GetSpeakerArrangement(ZUVSTSPEAKERS* input, ZUVSTSPEAKERS* output) = 0; // 42
    // effSetSpeakerArrangement: S_OK when the plug-in takes them, S_FALSE when it refuses (while suspended).
    virtual HRESULT SetSpeakerArrangement(const ZUVSTSPEAKERS* input, const ZUVSTSPEAKERS* output) = 0; // 43
    // effSetProcessPrecision (while suspended): ZUSAMPLETYPE_FLOAT32 or FLOAT64; S_FALSE when the plug-in
    // cannot process doubles (ProcessPlanar then converts).
    virtual HRESULT SetProcessPrecision(ZUSAMPLETYPE type) = 0; // 44
    // effMainsChanged alone (Start and Stop pair it with effStartProcess/effStopProcess).
    virtual HRESULT SetActive(BOOL active) = 0; // 45
    // effStartProcess or effStopProcess alone.
    virtual HRESULT SetProcessing(BOOL processing) = 0; // 46
    // effString2Parameter: S_OK when the plug-in took the text, S_FALSE when not.
    virtual HRESULT StringToParameter(int32_t index, const WCHAR* text) = 0; // 47
    // effCanBeAutomated: S_OK yes, S_FALSE no.
    virtual HRESULT CanBeAutomated(int32_t index) = 0; // 48
    // effBeginSetProgram and effEndSetProgram, around a host's own program change.
    virtual HRESULT BeginSetProgram() = 0; // 49
    virtual HRESULT EndSetProgram() = 0;   // 50
    // effGetPlugCategory and effGetVstVersion.
    virtual HRESULT GetCategory(int32_t* category, int32_t* vstVersion) = 0; // 51
    // effGetMidiProgramName for program->index of a MIDI channel; *count the channel's programs (0: the
    // plug-in names none, S_FALSE).
    virtual HRESULT GetMidiProgramName(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* count) = 0; // 52
    // effGetMidiKeyName of one key of a channel's program; S_FALSE when the key has no name.
    virtual HRESULT GetMidiKeyName(int32_t channel, int32_t program, int32_t key, WCHAR* text,
                                   int32_t capacity) = 0; // 53
    // effVendorSpecific(index, value, ptr, opt), ptr a buffer of max(inBytes, outCapacity) bytes (null when
    // both are 0) that holds the input bytes and whose first outCapacity bytes come back; *result the
    // plug-in's answer. At most ZUVST_MAX_VENDOR_BYTES each way.
    virtual HRESULT VendorSpecific(int32_t index, int64_t value, float opt, const void* in, uint32_t inBytes, void* out,
                                   uint32_t outCapacity, uint32_t* outBytes, int64_t* result) = 0; // 54

protected:
    ~IZuVstEffect2() = default;
};

// The effect's second extension, asked of an effect with QueryInterface: the rest of a channel's MIDI
// programs as a DAW's program list shows them. Its first slots are IZuVstEffect2's.
struct IZuVstEffect3 : IZuVstEffect2 {
    // effGetCurrentMidiProgram: the program a MIDI channel plays, in *program (its index too) and *current;
    // S_FALSE, *current -1, when the plug-in names none.
    virtual HRESULT GetCurrentMidiProgram(int32_t channel, ZUVSTMIDIPROGRAM* program, int32_t* current) = 0; // 55
    // effGetMidiProgramCategory for category->index of a MIDI channel; *count the channel's categories (0: the
    // plug-in names none, S_FALSE).
    virtual HRESULT GetMidiProgramCategory(int32_t channel, ZUVSTMIDICATEGORY* category, int32_t* count) = 0; // 56
    // effHasMidiProgramsChanged: S_OK when the channel's program or key names changed since the host last read
    // them, S_FALSE when not.
    virtual HRESULT HasMidiProgramsChanged(int32_t channel) = 0; // 57

protected:
    ~IZuVstEffect3() = default;
};

// The host's callback extension, asked of the master by the effect in SetMaster. A host that offers it
// hears of MIDI outside blocks and of I/O changes, and answers the plug-in's questions itself; any slot
// that fails (E_NOTIMPL) leaves the answer to the effect, as without the extension.
struct IZuVstMaster2 : IZuVstMaster {
    // audioMasterIOChanged: the plug-in changed its channels or latency; info as GetInfo gives it, read
    // from the plug-in's descriptor once it has asked (its initialDelay the new one), but for vendorVersion,
    // 0 (the plug-in is not called inside its own call). The plug-in hears S_OK as accepted.
    virtual HRESULT IoChanged(ZUVSTEFFECTINFO* info) = 0; // 11
    // audioMasterProcessEvents outside a block, or inside one the host gave no room for.
    virtual HRESULT SendEvents(const ZUVSTEVENTLIST* events) = 0;        // 12
    virtual HRESULT GetSampleRate(double* rate) = 0;                     // 13 audioMasterGetSampleRate
    virtual HRESULT GetBlockSize(int32_t* frames) = 0;                   // 14 audioMasterGetBlockSize
    virtual HRESULT GetProcessLevel(int32_t* level) = 0;                 // 15 ZUVST_LEVEL_*
    virtual HRESULT CanDo(const WCHAR* what, int32_t* answer) = 0;       // 16 ZUVST_CANDO_*
    virtual HRESULT GetLanguage(int32_t* language) = 0;                  // 17 VST 2's numbers (1 English)
    virtual HRESULT GetDirectory(WCHAR* text, int32_t capacity) = 0;     // 18 audioMasterGetDirectory
    virtual HRESULT GetVendorString(WCHAR* text, int32_t capacity) = 0;  // 19
    virtual HRESULT GetProductString(WCHAR* text, int32_t capacity) = 0; // 20
    virtual HRESULT GetVendorVersion(int32_t* version) = 0;              // 21

protected:
    ~IZuVstMaster2() = default;
};

#endif
