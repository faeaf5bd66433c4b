// Control block of the configurable test plug-in: a test sets the behaviour and reads what it received.
#ifndef ZUVST_TEST_PLUGIN_CONTROL_H
#define ZUVST_TEST_PLUGIN_CONTROL_H

#include <atomic>
#include <cstdint>

#include "zuvstwrap/zuvsteffect/vst2_abi.h"

enum ZtKind : int32_t { ZT_ENTRY = 0, ZT_DISPATCH = 1, ZT_GETPARAM = 2, ZT_SETPARAM = 3, ZT_CALLBACK = 4 };

enum ZtFault : int32_t {
    ZT_FAULT_NONE = 0,
    ZT_FAULT_NULL_DEREF,
    ZT_FAULT_FLOAT_DIV,
    ZT_FAULT_INT_DIV,
    ZT_FAULT_ILLEGAL,
    ZT_FAULT_ABORT,
    ZT_FAULT_STACK_OVERFLOW,
    ZT_FAULT_CPP_EXCEPTION,
    ZT_FAULT_HANG,            // spins until hangRelease is set
    ZT_FAULT_SLEEP,           // sleeps until hangRelease is set
    ZT_FAULT_FUTEX,           // waits on a futex until hangRelease is set
    ZT_FAULT_HANG_MASKED,     // blocks every signal, then spins until hangRelease is set
    ZT_FAULT_EXIT,            // ends the process with _exit(3)
    ZT_FAULT_KILL,            // the process kills itself with SIGKILL
    ZT_FAULT_THREAD_OVERFLOW, // a thread of the plug-in's own, without a signal stack, overflows its stack
    ZT_FAULT_FORK_KILL,       // forks a child that sleeps (holding every descriptor), then kills itself (SIGKILL)
    ZT_FAULT_STOP,            // stops its own process (SIGSTOP), again whenever continued, until hangRelease
};

// Where a fault or a scripted callback happens: a dispatcher opcode (>= 0) or one of these.
enum ZtWhere : int32_t {
    ZT_AT_NOWHERE = -100,
    ZT_AT_ENTRY = -1,
    ZT_AT_GETPARAM = -2,
    ZT_AT_SETPARAM = -3,
    ZT_AT_PROCESS = -4, // halfway through processReplacing
};

struct ZtLogEntry {
    int32_t kind;
    int32_t opcode;
    int32_t index;
    float opt;
    int64_t value;
    int64_t result;
    char text[96];
};

struct ZtCallbackRequest {
    int32_t when = ZT_AT_NOWHERE;
    int32_t opcode = 0;
    int32_t index = 0;
    float opt = 0.0f;
    int64_t value = 0;
    int32_t passText = 0; // pass `text` as ptr; otherwise a zeroed 512-byte buffer
    char text[64] = {};
};

// The checksum of a large chunk, by 8-byte words (fast enough not to hide what a crossing costs).
inline uint64_t ZtChunkSum(const uint8_t* bytes, size_t size)
{
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        __builtin_memcpy(&word, bytes + i, 8);
        sum = sum * 31 + word;
    }
    for (; i < size; ++i) sum = sum * 31 + bytes[i];
    return sum;
}

// An event as the plug-in received it (effProcessEvents).
struct ZtEventSeen {
    int32_t type;
    int32_t deltaFrames;
    int32_t flags;
    uint8_t midi[4];
    int32_t sysexBytes;
    uint8_t sysexHead[8];
};
constexpr int kZtMaxEventsSeen = 64;

struct ZtSubPlugin {
    int32_t uniqueID;   // the ID the host asks for
    int32_t reportedID; // the uniqueID of the descriptor returned for it
    int32_t category;
    char name[64];
};

// Triggers in the audio itself, for runs of many processes that share one control block: a sample of
// kZtTriggerMark on the first input followed by one of the others (Kill or Hang as a parameter's value act
// too: a preset that carries one). The values are exact in float and in 16-bit PCM, and no smooth signal
// jumps from the one to the other.
constexpr float kZtTriggerMark = 31337.0f / 32768.0f;
constexpr float kZtTriggerKill = -31337.0f / 32768.0f;  // the process kills itself (SIGKILL)
constexpr float kZtTriggerHang = -31338.0f / 32768.0f;  // sleeps until hangRelease is set
constexpr float kZtTriggerFault = -31339.0f / 32768.0f; // a null-pointer write (a guard takes it)

constexpr int kZtMaxLog = 4096;
constexpr int kZtMaxParams = 64;
constexpr int kZtMaxPrograms = 16;

// With ZT_CONTROL_FILE set in the environment the control block lives in that file, shared by every process
// that loads the plug-in: a test drives the copy a server loaded as it drives its own.
struct ZtControl {
    // Descriptor.
    int32_t uniqueID;
    int32_t version;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    int32_t initialDelay;
    int32_t category;
    int32_t vendorVersion;
    int64_t tailSize;
    // Text answers. fillBytes > 0 makes every string answer that many non-zero bytes, unterminated.
    char effectName[64];
    char vendor[64];
    char product[64];
    int32_t fillBytes;
    int32_t namesProgramsIndexed;
    char programNames[kZtMaxPrograms][32];
    float params[kZtMaxParams];
    int64_t paramPropsAnswer;
    zuvst::vst2::VstParameterProperties paramProps;
    int32_t rectNull;
    zuvst::vst2::ERect rect;
    // Chunks: with effFlagsProgramChunks in flags the chunk is the instance's whole state.
    int64_t chunkAnswer; // other than -1: answer this size to effGetChunk instead of the state's
    int32_t chunkNull;   // effGetChunk hands out a null pointer
    int32_t setChunkCount;
    int32_t chunkEndByte; // the byte just past the last chunk handed in (-1 before any)
    // A large state instead: a chunk of this many bytes (byte i is bigChunkSeed + i * 7), taken back by
    // effSetChunk of the same size, which records its checksum and whether a zero byte followed it.
    int64_t bigChunkBytes;
    uint8_t bigChunkSeed;
    uint64_t bigChunkSum;
    int32_t bigChunkZeroAfter;
    // Events: the last ones received (cleared at each effProcessEvents), and whether processReplacing sends
    // each back to the host (audioMasterProcessEvents) with its first data byte plus one.
    ZtEventSeen eventsSeen[kZtMaxEventsSeen];
    int32_t eventsSeenCount;
    int32_t eventsReceived; // across every call
    int32_t echoEvents;
    int64_t echoAnswer;
    // Latency: when >= 0, processReplacing sets initialDelay to it and tells the host (audioMasterIOChanged).
    int32_t newLatency;
    int64_t ioChangedAnswer;
    int32_t doubleBlocks; // processDoubleReplacing calls
    // Faults and hangs.
    int32_t faultKind;
    int32_t faultWhere;
    std::atomic<int32_t> hangRelease;
    std::atomic<int32_t> hanging;
    std::atomic<int32_t> forkedPid; // the child of ZT_FAULT_FORK_KILL
    // Callbacks made by the plug-in itself.
    ZtCallbackRequest callbacks[16];
    int32_t numCallbacks;
    int32_t callbacksOnThread; // scripted callbacks run on a thread the plug-in starts (and does not wait for)
    zuvst::vst2::VstTimeInfo lastTime;
    int32_t lastTimeValid;
    // Shell.
    int32_t isShell;
    ZtSubPlugin subs[4];
    int32_t numSubs;
    // What the plug-in saw.
    int32_t enteredVia; // 1 "main", 2 "VSTPluginMain"
    int32_t instances;
    zuvst::vst2::AEffect* lastEffect;
    zuvst::vst2::HostCallbackProc host;
    std::atomic<int32_t> logCount;
    ZtLogEntry log[kZtMaxLog];
};

extern "C" {
using ZtControlProc = ZtControl* (*)();
using ZtResetProc = void (*)();
using ZtCallFromThreadProc = int64_t (*)(int32_t opcode, int32_t index, int64_t value, void* ptr, float opt);
}

#endif
