// The VST 2 binary interface as this system uses it: descriptor, records and opcodes.
// Offsets in comments are those of the 32-bit layout; the 64-bit ones follow from natural alignment.
#ifndef ZUVST_VST2_ABI_H
#define ZUVST_VST2_ABI_H

#include <cstddef>
#include <cstdint>

namespace zuvst::vst2 {

// Declared ahead so the procedure types below can take a pointer to the descriptor before its
// layout is given.
struct AEffect;

// Windows plug-ins (the Windows server) call and are called with the Windows x64 calling convention.
#if defined(ZUVST_PE_PLUGINS) && defined(__x86_64__)
#define ZU_VST_CALL __attribute__((ms_abi))
#else
#define ZU_VST_CALL
#endif

using HostCallbackProc = intptr_t(ZU_VST_CALL*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                                void* ptr, float opt);
using DispatcherProc = intptr_t(ZU_VST_CALL*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                              float opt);
using SetParameterProc = void(ZU_VST_CALL*)(AEffect* effect, int32_t index, float value);
using GetParameterProc = float(ZU_VST_CALL*)(AEffect* effect, int32_t index);
using ProcessProc = void(ZU_VST_CALL*)(AEffect* effect, float** inputs, float** outputs, int32_t frames);
using ProcessDoubleProc = void(ZU_VST_CALL*)(AEffect* effect, double** inputs, double** outputs, int32_t frames);
using EntryProc = AEffect*(ZU_VST_CALL*)(HostCallbackProc host);

constexpr int32_t kMagic = 0x56737450; // 'VstP'

// The descriptor a plug-in's entry procedure returns. The host reads its counts, flags and IDs,
// and calls the plug-in through its procedure pointers, passing the same descriptor back as the
// first argument. Its layout must match the plug-in's byte for byte, so no field may be added,
// moved or resized; the static_asserts after it pin the offsets for both pointer widths.
struct AEffect {
    int32_t magic;                            // 0
    DispatcherProc dispatcher;                // 4
    void* process;                            // 8   (unused)
    SetParameterProc setParameter;            // 12
    GetParameterProc getParameter;            // 16
    // The plug-in's own figure and possibly negative; SaveBank clamps it at zero, so a count of -3
    // yields a bank of only its 156-byte head.
    int32_t numPrograms;                      // 20
    // Sizes every parameter program: SaveProgram writes 56 head bytes plus 4 per parameter, so 10
    // parameters give a 96-byte record; negative counts are clamped to zero first.
    int32_t numParams;                        // 24
    int32_t numInputs;                        // 28
    int32_t numOutputs;                       // 32
    // A set of the effFlags bits below, tested one at a time with a bitwise and.
    int32_t flags;                            // 36
    // HostCallback tells a bound call from an unbound one by this field. Calls the plug-in makes
    // before it is set, such as those from its entry procedure, are answered from process-wide
    // values and the load hand-off instead of from an effect.
    intptr_t resvd1;                          // 40  holds the effect object once bound
    intptr_t resvd2;                          // 44
    int32_t initialDelay;                     // 48
    int32_t realQualities;                    // 52
    int32_t offQualities;                     // 56
    float ioRatio;                            // 60
    void* object;                             // 64
    void* user;                               // 68
    // Written into every preset record's common fields; on load, Peek refuses a record whose ID
    // differs from this one.
    int32_t uniqueID;                         // 72
    // Peek refuses a record from a newer plug-in: with version 3 here, a record of version 4 is a
    // mismatch while one of version 2 loads.
    int32_t version;                          // 76
    ProcessProc processReplacing;             // 80
    ProcessDoubleProc processDoubleReplacing; // 84
    // Padding that brings the descriptor to 144 bytes on 32-bit and 192 on 64-bit.
    char future[56];                          // 88
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit layout, where pointers are 4 bytes and every field follows the previous one without
// gaps. A change to the struct fails the build here rather than misreading a plug-in's descriptor
// at run time.
static_assert(offsetof(AEffect, dispatcher) == 4 && offsetof(AEffect, setParameter) == 12, "AEffect");
static_assert(offsetof(AEffect, numPrograms) == 20 && offsetof(AEffect, flags) == 36, "AEffect");
static_assert(offsetof(AEffect, resvd1) == 40 && offsetof(AEffect, initialDelay) == 48, "AEffect");
static_assert(offsetof(AEffect, uniqueID) == 72 && offsetof(AEffect, version) == 76, "AEffect");
static_assert(offsetof(AEffect, processReplacing) == 80 && sizeof(AEffect) == 144, "AEffect");
#else
// The 64-bit layout: the 4-byte magic is padded to 8 before the dispatcher. The dispatcher,
// process, setParameter and getParameter pointers take 8 bytes each, so numPrograms lands at 40.
// resvd1 is padded from 60 up to 64.
static_assert(offsetof(AEffect, dispatcher) == 8 && offsetof(AEffect, setParameter) == 24, "AEffect");
static_assert(offsetof(AEffect, numPrograms) == 40 && offsetof(AEffect, flags) == 56, "AEffect");
static_assert(offsetof(AEffect, resvd1) == 64 && offsetof(AEffect, initialDelay) == 80, "AEffect");
static_assert(offsetof(AEffect, uniqueID) == 112 && offsetof(AEffect, version) == 116, "AEffect");
static_assert(offsetof(AEffect, processReplacing) == 120 && sizeof(AEffect) == 192, "AEffect");
#endif

constexpr int32_t effFlagsHasEditor = 0x1;
constexpr int32_t effFlagsCanReplacing = 0x10;
constexpr int32_t effFlagsCanMono = 0x8;
// When set, presets are opaque chunks fetched with effGetChunk. GetChunk and SetChunk answer
// E_NOTIMPL without it, and LoadProgram and LoadBank refuse chunk records from a plug-in that
// lacks it.
constexpr int32_t effFlagsProgramChunks = 0x20;
constexpr int32_t effFlagsIsSynth = 0x100;
constexpr int32_t effFlagsCanDoubleReplacing = 0x1000;

// Events (effProcessEvents, audioMasterProcessEvents): a count and an array of pointers to records that
// all start with type, byteSize, deltaFrames and flags.
constexpr int32_t kVstMidiType = 1;
constexpr int32_t kVstSysExType = 6;
constexpr int32_t kVstMidiEventIsRealtime = 1;

// The generic 32-byte event; MIDI and SysEx records share its first four fields, so a reader
// checks type before reading the rest.
struct VstEvent {
    int32_t type;        // 0
    int32_t byteSize;    // 4  the record's size
    int32_t deltaFrames; // 8
    int32_t flags;       // 12
    char data[16];       // 16
};
static_assert(sizeof(VstEvent) == 32, "VstEvent");

// Kept at exactly 32 bytes, the size of the generic event, so it can be read through either
// layout.
struct VstMidiEvent {
    int32_t type;         // 0
    int32_t byteSize;     // 4
    int32_t deltaFrames;  // 8
    int32_t flags;        // 12
    int32_t noteLength;   // 16
    int32_t noteOffset;   // 20
    char midiData[4];     // 24
    char detune;          // 28
    char noteOffVelocity; // 29
    char reserved1;       // 30
    char reserved2;       // 31
};
static_assert(sizeof(VstMidiEvent) == 32, "VstMidiEvent");

// The dump itself lies elsewhere, dumpBytes long; the three pointer-sized fields make this record
// 32 bytes on 32-bit and 48 on 64-bit.
struct VstMidiSysexEvent {
    int32_t type;        // 0
    int32_t byteSize;    // 4
    int32_t deltaFrames; // 8
    int32_t flags;       // 12
    int32_t dumpBytes;   // 16
    intptr_t resvd1;     // 20
    char* sysexDump;     // 24
    intptr_t resvd2;     // 28
};

// Allocated longer than declared to hold numEvents pointers: on 64-bit, five events need 16 + 5 ×
// 8 = 56 bytes.
struct VstEvents {
    int32_t numEvents;   // 0
    intptr_t reserved;   // 4
    VstEvent* events[2]; // 8, as many as numEvents
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(VstMidiSysexEvent) == 32 && offsetof(VstMidiSysexEvent, sysexDump) == 24, "VstMidiSysexEvent");
static_assert(offsetof(VstEvents, events) == 8, "VstEvents");
#else
static_assert(sizeof(VstMidiSysexEvent) == 48 && offsetof(VstMidiSysexEvent, sysexDump) == 32, "VstMidiSysexEvent");
// On 64-bit the pointer-sized reserved field is padded to offset 8, which pushes the array to 16.
static_assert(offsetof(VstEvents, events) == 16, "VstEvents");
#endif

struct VstSpeakerProperties {
    float azimuth;   // 0
    float elevation; // 4
    float radius;    // 8
    float reserved;  // 12
    char name[64];   // 16
    int32_t type;    // 80
    char future[28]; // 84
};
static_assert(sizeof(VstSpeakerProperties) == 112, "VstSpeakerProperties");

// Declared with 8 speakers; an arrangement of more is allocated longer, its speakers following on.
struct VstSpeakerArrangement {
    int32_t type;                     // 0
    int32_t numChannels;              // 4
    VstSpeakerProperties speakers[8]; // 8
};
static_assert(sizeof(VstSpeakerArrangement) == 904, "VstSpeakerArrangement");

struct MidiProgramName {
    int32_t thisProgramIndex;    // 0
    char name[64];               // 4
    char midiProgram;            // 68
    char midiBankMsb;            // 69
    char midiBankLsb;            // 70
    char reserved;               // 71
    int32_t parentCategoryIndex; // 72
    int32_t flags;               // 76
};
static_assert(sizeof(MidiProgramName) == 80, "MidiProgramName");

struct MidiKeyName {
    int32_t thisProgramIndex; // 0
    int32_t thisKeyNumber;    // 4
    char keyName[64];         // 8
    int32_t reserved;         // 72
    int32_t flags;            // 76
};
static_assert(sizeof(MidiKeyName) == 80, "MidiKeyName");

struct MidiProgramCategory {
    int32_t thisCategoryIndex;   // 0
    char name[64];               // 4
    int32_t parentCategoryIndex; // 68
    int32_t flags;               // 72
};
static_assert(sizeof(MidiProgramCategory) == 76, "MidiProgramCategory");

// Eight doubles fill the first 64 bytes and six 32-bit fields the remaining 24; the bits below,
// combined in flags, go with it.
struct VstTimeInfo {
    double samplePos;           // 0
    double sampleRate;          // 8
    double nanoSeconds;         // 16
    double ppqPos;              // 24
    double tempo;               // 32
    double barStartPos;         // 40
    double cycleStartPos;       // 48
    double cycleEndPos;         // 56
    int32_t timeSigNumerator;   // 64
    int32_t timeSigDenominator; // 68
    int32_t smpteOffset;        // 72
    int32_t smpteFrameRate;     // 76
    int32_t samplesToNextClock; // 80
    int32_t flags;              // 84
};
static_assert(sizeof(VstTimeInfo) == 88 && offsetof(VstTimeInfo, timeSigNumerator) == 64, "VstTimeInfo");
static_assert(offsetof(VstTimeInfo, flags) == 84, "VstTimeInfo");

constexpr int32_t kVstTransportChanged = 0x1;
constexpr int32_t kVstTransportPlaying = 0x2;
constexpr int32_t kVstTransportCycleActive = 0x4;
constexpr int32_t kVstTransportRecording = 0x8;
constexpr int32_t kVstPpqPosValid = 0x200;
constexpr int32_t kVstTempoValid = 0x400;
constexpr int32_t kVstBarsValid = 0x800;
constexpr int32_t kVstCyclePosValid = 0x1000;
constexpr int32_t kVstTimeSigValid = 0x2000;

// Fields run top, left, bottom, right rather than x and y; a width is right minus left, so left 0
// and right 640 give 640.
struct ERect {
    int16_t top;    // 0
    int16_t left;   // 2
    int16_t bottom; // 4
    int16_t right;  // 6
};
static_assert(sizeof(ERect) == 8, "ERect");

struct VstParameterProperties {
    float stepFloat;                 // 0
    float smallStepFloat;            // 4
    float largeStepFloat;            // 8
    char label[64];                  // 12
    int32_t flags;                   // 76
    int32_t minInteger;              // 80
    int32_t maxInteger;              // 84
    int32_t stepInteger;             // 88
    int32_t largeStepInteger;        // 92
    char shortLabel[8];              // 96
    int16_t displayIndex;            // 104
    int16_t category;                // 106
    int16_t numParametersInCategory; // 108
    int16_t reserved;                // 110
    char categoryLabel[24];          // 112
    char future[16];                 // 136
};
// The label, short label and category label are fixed-size character arrays inside the record,
// written in place.
static_assert(sizeof(VstParameterProperties) == 152, "VstParameterProperties");
static_assert(offsetof(VstParameterProperties, flags) == 76, "VstParameterProperties");
static_assert(offsetof(VstParameterProperties, shortLabel) == 96, "VstParameterProperties");

// Dispatcher opcodes.
enum : int32_t {
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    // Index 0 asks for the bank and 1 for the current program. The call returns the size and puts
    // a pointer to the plug-in's own memory into ptr. FetchChunk refuses a size of zero or less,
    // one above ZUVST_MAX_CHUNK_BYTES, and a null pointer.
    effGetChunk = 23,
    // The value carries the chunk's size and ptr its bytes. PassChunk reads the whole chunk first
    // and places one zero byte after it before making this call.
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetProgramNameIndexed = 29,
    effGetPlugCategory = 35,
    effSetSpeakerArrangement = 42,
    effSetBypass = 44,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,
    effCanDo = 51,
    effGetTailSize = 52,
    effIdle = 53,
    effGetParameterProperties = 56,
    effGetVstVersion = 58,
    effSetEditKnobMode = 61,
    effGetMidiProgramName = 62,
    effGetCurrentMidiProgram = 63,
    effGetMidiProgramCategory = 64,
    effHasMidiProgramsChanged = 65,
    effGetMidiKeyName = 66,
    effBeginSetProgram = 67,
    effEndSetProgram = 68,
    effGetSpeakerArrangement = 69,
    effShellGetNextPlugin = 70,
    effStartProcess = 71,
    effStopProcess = 72,
    effSetProcessPrecision = 77,
};

constexpr intptr_t kPlugCategShell = 10;

// Host callback opcodes.
enum : int32_t {
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterGetTime = 7,
    audioMasterProcessEvents = 8,
    audioMasterTempoAt = 10,
    audioMasterGetNumAutomatableParameters = 11,
    audioMasterIOChanged = 13,
    audioMasterNeedIdle = 14,
    audioMasterSizeWindow = 15,
    audioMasterGetSampleRate = 16,
    audioMasterGetBlockSize = 17,
    audioMasterWillReplaceOrAccumulate = 22,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterCanDo = 37,
    audioMasterGetLanguage = 38,
    audioMasterGetDirectory = 41,
    audioMasterUpdateDisplay = 42,
    audioMasterBeginEdit = 43,
    audioMasterEndEdit = 44,
};

// Sizes of the text buffers handed to plug-ins.
constexpr size_t kStringBufferBytes = 260;
constexpr size_t kShellNameBytes = 1024;

} // namespace zuvst::vst2

#endif
