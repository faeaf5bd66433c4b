// Base types shared by hosts, the server and the marshalling library.
#ifndef ZUVST_TYPES_H
#define ZUVST_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define ZUVST_EXPORT __declspec(dllexport)
#else
#define ZUVST_EXPORT __attribute__((visibility("default")))
#endif

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef char16_t WCHAR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Identifiers are compared as 16-byte values.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// Status codes.
#define ZU_HR(x) (static_cast<HRESULT>(static_cast<uint32_t>(x)))
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_INVALIDARG = ZU_HR(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = ZU_HR(0x8007000E);
constexpr HRESULT E_UNEXPECTED = ZU_HR(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = ZU_HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = ZU_HR(0x80004002);
constexpr HRESULT E_POINTER = ZU_HR(0x80004003);
constexpr HRESULT E_FAIL = ZU_HR(0x80004005);
constexpr HRESULT CLASS_E_NOAGGREGATION = ZU_HR(0x80040110);
constexpr HRESULT RPC_E_DISCONNECTED = ZU_HR(0x80010108);
// A call across processes passed the calling thread's time limit; its session is then lost.
constexpr HRESULT RPC_E_TIMEOUT = ZU_HR(0x8001011F);

constexpr HRESULT ZU_S_NOTCONFIGURED = ZU_HR(0x0004E005);
constexpr HRESULT ZU_E_WORKERSTART = ZU_HR(0x8004E003);
constexpr HRESULT ZU_E_PRESETMISMATCH = ZU_HR(0x8004E00B);
constexpr HRESULT ZU_E_CANCELLED = ZU_HR(0x8004E00C);
constexpr HRESULT ZU_E_EXCEPTION = ZU_HR(0x8004E017);
constexpr HRESULT ZU_E_NOTINITIALIZED = ZU_HR(0x8004E01B);

// Platform errors carried as statuses (module not found, bad image, missing entry point).
constexpr HRESULT ZU_E_MOD_NOT_FOUND = ZU_HR(0x8007007E);
constexpr HRESULT ZU_E_PROC_NOT_FOUND = ZU_HR(0x8007007F);
constexpr HRESULT ZU_E_BAD_EXE_FORMAT = ZU_HR(0x800700C1);
// A folder where a plug-in file was named (ERROR_DIRECTORY).
constexpr HRESULT ZU_E_DIRECTORY = ZU_HR(0x8007010B);
// A probe given up inside a library's own initialisation still holds the dynamic loader: no further
// library can be loaded in this process (ERROR_POSSIBLE_DEADLOCK).
constexpr HRESULT ZU_E_LOADER_HUNG = ZU_HR(0x8007046B);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code)
{
    return static_cast<int32_t>(code) <= 0 ? static_cast<HRESULT>(code) : ZU_HR(0x80070000u | (code & 0xFFFFu));
}

// Sample types of the host side of the audio path.
typedef int32_t ZUSAMPLETYPE;
enum : int32_t {
    ZUSAMPLETYPE_NONE = 0,
    ZUSAMPLETYPE_PCM8 = 16,
    ZUSAMPLETYPE_PCM16 = 17,
    ZUSAMPLETYPE_PCM24 = 18,
    ZUSAMPLETYPE_PCM32 = 19,
    ZUSAMPLETYPE_FLOAT32 = 32,
    ZUSAMPLETYPE_FLOAT64 = 33,
    ZUSAMPLETYPE_PCM24_UNPACKED = 48,
    ZUSAMPLETYPE_PCM8_SIGNED = 49,
    ZUSAMPLETYPE_PCM16_BE = 64,
    ZUSAMPLETYPE_PCM24_BE = 65,
    ZUSAMPLETYPE_PCM32_BE = 66,
    ZUSAMPLETYPE_PCM16_RA = 128,
    ZUSAMPLETYPE_PCM24_RA = 129,
};

// An X11 window id on Linux.
typedef uintptr_t ZUWINDOW;

struct ZURECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(ZURECT) == 16, "ZURECT is 16 bytes");

// The information record of an effect.
struct ZUVSTEFFECTINFO {
    int32_t uniqueID;      // 0
    int32_t version;       // 4
    int32_t vendorVersion; // 8
    int32_t numPrograms;   // 12
    int32_t numParams;     // 16
    int32_t numInputs;     // 20
    int32_t numOutputs;    // 24
    int32_t initialDelay;  // 28
    int32_t flags;         // 32
};
static_assert(sizeof(ZUVSTEFFECTINFO) == 36, "ZUVSTEFFECTINFO is 36 bytes");
static_assert(offsetof(ZUVSTEFFECTINFO, vendorVersion) == 8, "layout");
static_assert(offsetof(ZUVSTEFFECTINFO, flags) == 32, "layout");

// Parameter properties as the host sees them.
struct ZUVSTPARAMPROPS {
    WCHAR label[64];          // 0
    WCHAR shortLabel[8];      // 128
    float stepFloat;          // 144
    float smallStepFloat;     // 148
    float largeStepFloat;     // 152
    int32_t minInteger;       // 156
    int32_t maxInteger;       // 160
    int32_t stepInteger;      // 164
    int32_t largeStepInteger; // 168
    int32_t flags;            // 172
};
static_assert(sizeof(ZUVSTPARAMPROPS) == 176, "ZUVSTPARAMPROPS is 176 bytes");
static_assert(offsetof(ZUVSTPARAMPROPS, shortLabel) == 128, "layout");
static_assert(offsetof(ZUVSTPARAMPROPS, stepFloat) == 144, "layout");
static_assert(offsetof(ZUVSTPARAMPROPS, minInteger) == 156, "layout");
static_assert(offsetof(ZUVSTPARAMPROPS, flags) == 172, "layout");

// Time information that the host fills in IZuVstMaster::GetTime.
struct ZUVSTTIMEINFO {
    double samplePos;           // 0
    int32_t timeSigNumerator;   // 8
    int32_t timeSigDenominator; // 12
    double tempo;               // 16
    double ppqPos;              // 24
    double barStartPos;         // 32
    double cycleStartPos;       // 40
    double cycleEndPos;         // 48
    uint32_t flags;             // 56
    uint32_t reserved;          // 60
};
static_assert(sizeof(ZUVSTTIMEINFO) == 64, "ZUVSTTIMEINFO is 64 bytes");
static_assert(offsetof(ZUVSTTIMEINFO, tempo) == 16, "layout");
static_assert(offsetof(ZUVSTTIMEINFO, cycleEndPos) == 48, "layout");
static_assert(offsetof(ZUVSTTIMEINFO, flags) == 56, "layout");

enum : uint32_t {
    ZUVSTTIME_TIMESIG_VALID = 0x1,
    ZUVSTTIME_TEMPO_VALID = 0x2,
    ZUVSTTIME_PPQPOS_VALID = 0x4,
    ZUVSTTIME_BARSTART_VALID = 0x8,
    ZUVSTTIME_CYCLE_VALID = 0x10,
    ZUVSTTIME_TRANSPORT_CHANGED = 0x20,
    ZUVSTTIME_PLAYING = 0x40,
    ZUVSTTIME_CYCLE_ACTIVE = 0x80,
    ZUVSTTIME_RECORDING = 0x100,
};

// ---- What the extension interfaces carry (interfaces.h: IZuVstEffect2, IZuVstEffect3, IZuVstMaster2) ----

// Limits of the extension's calls, in and out of process: more is refused with E_INVALIDARG before any
// work, never cut.
enum : int32_t {
    ZUVST_MAX_BLOCK_EVENTS = 4096,      // events with one block, in and out alike
    ZUVST_MAX_SYSEX_BYTES = 1 << 20,    // SysEx bytes of one block's events together (so of one event too)
    ZUVST_MAX_SPEAKERS = 32,            // speakers of one arrangement
    ZUVST_MAX_VENDOR_BYTES = 64 * 1024, // bytes of a vendor-specific exchange, each way
};
// The largest raw chunk that GetChunk and SetChunk carry (the plug-in's own state, program or bank).
constexpr uint32_t ZUVST_MAX_CHUNK_BYTES = 256u << 20;

// Kinds of ZUVSTEVENT.
enum : int32_t { ZUVSTEVENT_MIDI = 1, ZUVSTEVENT_SYSEX = 6 };
// ZUVSTEVENT::flags: the event is played live, not from a track (VST 2's realtime flag).
enum : int32_t { ZUVSTEVENT_REALTIME = 1 };

// One MIDI or SysEx event of a block, at its frame.
struct ZUVSTEVENT {
    int32_t type;            // 0  ZUVSTEVENT_MIDI or ZUVSTEVENT_SYSEX
    int32_t frameOffset;     // 4  the frame of the block it falls on: 0 <= frameOffset < frames
    int32_t flags;           // 8  ZUVSTEVENT_REALTIME
    uint32_t size;           // 12 MIDI: bytes of midi used (0-4); SysEx: its bytes (at least 1), F0 to F7
    uint32_t dataOffset;     // 16 SysEx: where its bytes start in its list's sysex bytes; MIDI: 0
    int32_t noteLength;      // 20 MIDI: frames the note lasts, 0 when unknown
    int32_t noteOffset;      // 24 MIDI: frames into the note the block starts
    uint8_t midi[4];         // 28 MIDI: the status byte and its data bytes
    int8_t detune;           // 32 MIDI: cents, -64 to 63
    uint8_t noteOffVelocity; // 33 MIDI
    uint8_t reserved[6];     // 34 zero
};
static_assert(sizeof(ZUVSTEVENT) == 40, "ZUVSTEVENT is 40 bytes");
static_assert(offsetof(ZUVSTEVENT, midi) == 28 && offsetof(ZUVSTEVENT, detune) == 32, "layout");

// Events given to the effect with a block (or to the host outside one), in the caller's memory. At most
// ZUVST_MAX_BLOCK_EVENTS events and ZUVST_MAX_SYSEX_BYTES SysEx bytes; every SysEx event's bytes lie within
// sysexBytes. Events come in the order of their frames (equal frames keep their order).
struct ZUVSTEVENTLIST {
    const ZUVSTEVENT* events; // count records
    int32_t count;
    const uint8_t* sysex; // the bytes SysEx events point into (null when sysexBytes is 0)
    uint32_t sysexBytes;
};

// Room for the events a plug-in sends during a block (audioMasterProcessEvents inside processReplacing),
// in the caller's memory: filled by the block, counted in count and sysexBytes. Events that do not fit are
// counted in lost (the call still succeeds): none is cut without a word.
struct ZUVSTEVENTBUFFER {
    ZUVSTEVENT* events;     // room for capacity records
    int32_t capacity;       // at most ZUVST_MAX_BLOCK_EVENTS are used
    uint8_t* sysex;         // room for sysexCapacity bytes
    uint32_t sysexCapacity; // at most ZUVST_MAX_SYSEX_BYTES are used
    int32_t count;          // out: events written
    uint32_t sysexBytes;    // out: SysEx bytes written
    int32_t lost;           // out: events that did not fit
};

// A speaker arrangement as VST 2 describes one: its type (the VST 2 arrangement number, e.g. 1 stereo)
// and each speaker's type. Names and positions are not carried.
struct ZUVSTSPEAKERS {
    int32_t type;                         // 0
    int32_t numChannels;                  // 4 0 to ZUVST_MAX_SPEAKERS
    int32_t speakers[ZUVST_MAX_SPEAKERS]; // 8 each speaker's type
};
static_assert(sizeof(ZUVSTSPEAKERS) == 136, "ZUVSTSPEAKERS is 136 bytes");

// One MIDI program of a channel (VST 2's MidiProgramName).
struct ZUVSTMIDIPROGRAM {
    int32_t index;          // 0   in: which program
    WCHAR name[64];         // 4
    int8_t program;         // 132 the MIDI program number, -1 when none
    int8_t bankMsb;         // 133 -1 when none
    int8_t bankLsb;         // 134 -1 when none
    int8_t reserved;        // 135
    int32_t parentCategory; // 136 -1 when none
    int32_t flags;          // 140 VST 2's flags (1: omni)
};
static_assert(sizeof(ZUVSTMIDIPROGRAM) == 144, "ZUVSTMIDIPROGRAM is 144 bytes");

// One MIDI program category of a channel (VST 2's MidiProgramCategory).
struct ZUVSTMIDICATEGORY {
    int32_t index;          // 0   in: which category
    WCHAR name[64];         // 4
    int32_t parentCategory; // 132 -1 when none
    int32_t flags;          // 136 none defined, 0
};
static_assert(sizeof(ZUVSTMIDICATEGORY) == 140, "ZUVSTMIDICATEGORY is 140 bytes");

// Answers to CanDo questions, both ways.
enum : int32_t { ZUVST_CANDO_NO = -1, ZUVST_CANDO_UNKNOWN = 0, ZUVST_CANDO_YES = 1 };

// Process levels the host reports (VST 2's numbers).
enum : int32_t {
    ZUVST_LEVEL_UNKNOWN = 0,
    ZUVST_LEVEL_USER = 1,     // a thread of the user interface
    ZUVST_LEVEL_REALTIME = 2, // the audio thread
    ZUVST_LEVEL_PREFETCH = 3,
    ZUVST_LEVEL_OFFLINE = 4,
};

// The reference-counted base: QueryInterface and AddRef each add a reference the caller gives back with
// Release; the last Release destroys the object. Whether AddRef and Release may run on several threads at
// once is the object's own rule (an in-process effect: no).
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

enum : uint32_t { ZU_STREAM_SEEK_SET = 0, ZU_STREAM_SEEK_CUR = 1, ZU_STREAM_SEEK_END = 2 };

// A byte stream for presets.
struct IStream : IUnknown {
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
    virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) = 0;

protected:
    ~IStream() = default;
};

#endif
