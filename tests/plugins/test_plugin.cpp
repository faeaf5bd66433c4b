// A VST 2 plug-in whose behaviour the test chooses through its control block. It builds as a Windows library too
// (mingw-w64), for the Windows server: the few Linux services it uses have Windows stand-ins below.
#if defined(_WIN32)
#include <windows.h>
#include <xmmintrin.h>
#else
#include <fcntl.h>
#include <fenv.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_control.h"

using namespace zuvst::vst2;

#if defined(_WIN32)
// Entry points need C linkage so the host finds them by their plain names; Windows also needs
// dllexport and ELF needs default visibility.
#define ZT_EXPORT extern "C" __declspec(dllexport)
#else
#define ZT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

#if defined(_WIN32)
// A Linux path as Wine's drive Z: (the Linux root) names it.
std::string WindowsPath(const char* linuxPath) { return std::string("Z:") + linuxPath; }

// Opens or creates the control file through Wine's Z: path and maps size bytes read-write. A view
// keeps its mapping alive, so both handles can be closed as soon as the view exists. Answers
// nullptr on any failure.
void* MapControlFile(const char* file, size_t size)
{
    HANDLE f = CreateFileA(WindowsPath(file).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
    CloseHandle(f);
    if (!m) return nullptr;
    void* p = MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, size);
    CloseHandle(m);
    return p;
}
void SleepMs(int ms) { Sleep(ms); }
void KillSelf() { TerminateProcess(GetCurrentProcess(), 9); }
// Clearing the divide-by-zero mask bit in MXCSR makes an SSE float division by zero trap instead
// of giving infinity.
void EnableFloatDivideFault() { _mm_setcsr(_mm_getcsr() & ~_MM_MASK_DIV_ZERO); }
bool FileExists(const char* linuxPath)
{
    return GetFileAttributesA(WindowsPath(linuxPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}
// A minimal editor: a child window of the host's, in one colour.
void* OpenEditor(void* parent, int width, int height)
{
    // The window class is registered once, by a static initialiser on the first call; later calls
    // create windows of the same registered name.
    static const ATOM kind = [] {
        WNDCLASSA c {};
        c.lpfnWndProc = DefWindowProcA;
        c.hInstance = GetModuleHandleA(nullptr);
        // COLOR_HIGHLIGHT + 1 is the Win32 form for a system-colour brush, and it paints the
        // window's single colour.
        c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1);
        c.lpszClassName = "ZtEditor";
        return RegisterClassA(&c);
    }();
    return CreateWindowExA(0, "ZtEditor", "", WS_CHILD | WS_VISIBLE, 0, 0, width, height, static_cast<HWND>(parent),
                           nullptr, GetModuleHandleA(nullptr), nullptr);
}
void CloseEditor(void* editor)
{
    if (editor) DestroyWindow(static_cast<HWND>(editor));
}
#else
// Opens or creates the file and sets its length to size so that the whole mapping is backed. It
// maps the file MAP_SHARED, so every process mapping the same file sees the same bytes. The
// descriptor can be closed once the mapping exists. Answers nullptr on failure.
void* MapControlFile(const char* file, size_t size)
{
    const int fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* p = ftruncate(fd, static_cast<off_t>(size)) == 0
                  ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : p;
}
void SleepMs(int ms) { usleep(ms * 1000); }
void KillSelf() { kill(getpid(), SIGKILL); }
// feenableexcept, a glibc extension, unmasks the divide-by-zero exception so that a float division
// by zero raises SIGFPE.
void EnableFloatDivideFault() { feenableexcept(FE_DIVBYZERO); }
bool FileExists(const char* path) { return access(path, F_OK) == 0; }
// The Linux build has no editor of its own (the tests of Linux editors use the distribution's plug-ins).
void* OpenEditor(void*, int, int) { return nullptr; }
void CloseEditor(void*) {}
#endif

// Set only when ControlBlock mapped ZT_CONTROL_FILE; Init reads it to decide whether to keep the
// values already in the block.
bool g_sharedControl = false;
// The host callback of this process: a shared control block holds another process's.
HostCallbackProc g_host = nullptr;
// Chooses the block once, on first use: the file named by ZT_CONTROL_FILE, mapped, or a
// process-local static when the variable is unset or the mapping fails. A function-local static
// makes that choice once even under concurrent first calls.
ZtControl& ControlBlock()
{
    static ZtControl* block = [] {
        if (const char* file = std::getenv("ZT_CONTROL_FILE")) {
            if (void* p = MapControlFile(file, sizeof(ZtControl))) {
                g_sharedControl = true;
                return static_cast<ZtControl*>(p);
            }
        }
        static ZtControl own;
        return &own;
    }();
    return *block;
}
// g_control reads like a global but goes through ControlBlock, so even code that runs during
// static initialisation reaches the chosen block.
#define g_control (ControlBlock())

// The chunk layout effGetChunk hands out and effSetChunk accepts back; the magic field marks it as
// this plug-in's own.
struct ChunkState {
    uint32_t magic;
    int32_t program;
    float params[kZtMaxParams];
    char programNames[kZtMaxPrograms][32];
};
constexpr uint32_t kChunkMagic = 0x5A74436B; // 'ZtCk'

// One is created per Enter call. fx.object points back at the Instance, so every entry point
// recovers its state from the AEffect it is given.
struct Instance {
    AEffect fx;
    ChunkState chunk;
    int32_t program;
    // The next sub-plug-in effShellGetNextPlugin reports; it starts at zero, so each instance
    // lists the subs from the first.
    int32_t shellCursor;
    int32_t category;
    float params[kZtMaxParams];
    char programNames[kZtMaxPrograms][32];
    std::vector<uint8_t> bigChunk;
    // The events of the current block, kept for the echo.
    std::vector<VstMidiEvent> echo;
    std::vector<std::vector<char>> echoSysex;
    // The delay the descriptor reports is real: outputs come that many frames late.
    std::vector<float> delayLine;
    // The frame slot of delayLine that is swapped next; it wraps at the delay length.
    int32_t delayPos;
    void* editor; // the Windows build's editor window while open
};

// Appends one entry to the shared log. fetch_add reserves a distinct slot for each caller, so
// concurrent threads never write the same entry. Calls past kZtMaxLog are dropped while logCount
// keeps rising, so the count can exceed the number stored. snprintf cuts text to the entry's size.
void Log(int32_t kind, int32_t opcode, int32_t index, int64_t value, float opt, int64_t result, const char* text)
{
    const int n = g_control.logCount.fetch_add(1);
    if (n >= kZtMaxLog) return;
    ZtLogEntry& e = g_control.log[n];
    e.kind = kind;
    e.opcode = opcode;
    e.index = index;
    e.value = value;
    e.opt = opt;
    e.result = result;
    if (text) std::snprintf(e.text, sizeof(e.text), "%s", text);
}

// Each frame holds a 4 KiB volatile array, and the result is used after the call, so no frame can
// be reused and the stack grows until it overflows. noinline stops the recursion being folded
// away.
__attribute__((noinline)) int Recurse(int depth)
{
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + pad[0];
}

// Raises the requested fault on the calling thread. Most kinds end the process or never return
// normally; the hang kinds return once hangRelease is set, and an unknown kind does nothing.
void Fault(int kind)
{
    switch (kind) {
    case ZT_FAULT_NULL_DEREF: {
        // The volatile pointer stops the compiler from removing the store or reasoning about the
        // null.
        volatile int* volatile p = nullptr;
        *p = 1;
        break;
    }
    case ZT_FAULT_FLOAT_DIV: {
        EnableFloatDivideFault();
        volatile float zero = 0.0f;
        volatile float r = 1.0f / zero;
        (void)r;
        break;
    }
    case ZT_FAULT_INT_DIV: {
        volatile int zero = 0, one = 1;
        volatile int r = one / zero;
        (void)r;
        break;
    }
    // ud2 is the x86 instruction defined to raise an invalid-opcode fault.
    case ZT_FAULT_ILLEGAL: __asm__ volatile("ud2"); break;
    case ZT_FAULT_ABORT: std::abort();
    case ZT_FAULT_STACK_OVERFLOW: Recurse(0); break;
    case ZT_FAULT_CPP_EXCEPTION: throw std::runtime_error("test plug-in exception");
    case ZT_FAULT_EXIT: _exit(3);
    case ZT_FAULT_KILL: KillSelf(); break;
#if !defined(_WIN32)
    // A forked child and job control are Linux's; the Windows build has neither case.
    case ZT_FAULT_FORK_KILL: {
        // The child survives the parent's SIGKILL. Its pid is stored in the block so the test can
        // find it. Left alone, it exits after at most 300 × 100 ms = 30 s.
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 300; ++i) usleep(100000); // a bounded life, should nothing end it
            _exit(0);
        }
        g_control.forkedPid.store(child);
        kill(getpid(), SIGKILL);
        break;
    }
    case ZT_FAULT_STOP:
        // Continued (as a stopped process group that loses its parent is, after a SIGHUP), it stops again.
        signal(SIGHUP, SIG_IGN);
        // hanging tells the test the process has reached the stop. raise(SIGSTOP) stops the whole
        // process; each time it is continued, the loop checks hangRelease and stops again unless
        // released.
        g_control.hanging.store(1);
        while (!g_control.hangRelease.load()) raise(SIGSTOP);
        g_control.hanging.store(0);
        break;
#endif
    case ZT_FAULT_THREAD_OVERFLOW: {
        // The overflow happens on a new std::thread, so it uses that thread's stack, not the
        // calling thread's.
        std::thread t([] { Recurse(0); });
        t.join();
        break;
    }
    case ZT_FAULT_HANG:
    case ZT_FAULT_SLEEP:
    case ZT_FAULT_FUTEX:
    // All four kinds loop until hangRelease is set, with hanging at 1 meanwhile. HANG spins, SLEEP
    // sleeps 100 ms per pass, FUTEX waits in the kernel, and HANG_MASKED spins with every signal
    // blocked.
    case ZT_FAULT_HANG_MASKED: {
#if !defined(_WIN32)
        if (kind == ZT_FAULT_HANG_MASKED) {
            sigset_t all;
            sigfillset(&all);
            // With every blockable signal blocked on this thread, only signals that cannot be
            // blocked, such as SIGKILL, reach it.
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
#endif
        g_control.hanging.store(1);
        while (!g_control.hangRelease.load()) {
            if (kind == ZT_FAULT_SLEEP) SleepMs(100);
#if !defined(_WIN32)
            if (kind == ZT_FAULT_FUTEX) {
                timespec limit {0, 100000000};
                int zero = 0;
                // The word already holds the expected 0, so the call sleeps in the kernel until
                // the 100 ms timeout, after which the loop checks the release again.
                syscall(SYS_futex, &zero, FUTEX_WAIT_PRIVATE, 0, &limit, nullptr, 0);
            }
#endif
        }
        g_control.hanging.store(0);
        break;
    }
    default: break;
    }
}

// Faults only at the configured point, where either a dispatcher opcode or one of the ZT_AT_
// places is matched against faultWhere.
void MaybeFault(int32_t where)
{
    if (g_control.faultKind != ZT_FAULT_NONE && g_control.faultWhere == where) Fault(g_control.faultKind);
}

void RunCallbacksHere(int32_t when, AEffect* fx);

// With callbacksOnThread set, the callbacks run on a detached thread, so the host is called from a
// thread it never created while the original call goes on and returns.
void RunCallbacks(int32_t when, AEffect* fx)
{
    if (g_control.callbacksOnThread)
        std::thread([when, fx] { RunCallbacksHere(when, fx); }).detach();
    else
        RunCallbacksHere(when, fx);
}

// For each configured request whose when matches, calls the host once. It passes either the
// request's own text or a zeroed 512-byte buffer for the host to fill, then logs the opcode, the
// arguments and the host's answer.
void RunCallbacksHere(int32_t when, AEffect* fx)
{
    for (int i = 0; i < g_control.numCallbacks; ++i) {
        ZtCallbackRequest& r = g_control.callbacks[i];
        if (r.when != when) continue;
        char buffer[512] = {};
        void* ptr = r.passText ? static_cast<void*>(r.text) : static_cast<void*>(buffer);
        const intptr_t result = g_host(fx, r.opcode, r.index, static_cast<intptr_t>(r.value), ptr, r.opt);
        char text[96] = {};
        // For audioMasterGetTime a nonzero answer is a pointer to a VstTimeInfo, which is copied
        // into the block. For audioMasterGetDirectory it is a string. For other opcodes, whatever
        // the host wrote into the buffer is logged, cut to 95 characters.
        if (r.opcode == audioMasterGetTime && result) {
            std::memcpy(&g_control.lastTime, reinterpret_cast<void*>(result), sizeof(VstTimeInfo));
            g_control.lastTimeValid = 1;
        } else if (r.opcode == audioMasterGetDirectory && result) {
            std::snprintf(text, sizeof(text), "%s", reinterpret_cast<const char*>(result));
        } else if (!r.passText) {
            std::snprintf(text, sizeof(text), "%s", buffer);
        }
        Log(ZT_CALLBACK, r.opcode, r.index, r.value, r.opt, result, text);
    }
}

// Writes a string answer and answers 1. With fillBytes above 0 it writes that many 'x' bytes
// instead, with no terminator.
intptr_t PutString(void* ptr, const char* text)
{
    char* out = static_cast<char*>(ptr);
    if (g_control.fillBytes > 0) {
        std::memset(out, 'x', static_cast<size_t>(g_control.fillBytes));
        return 1;
    }
    std::strcpy(out, text);
    return 1;
}

#if defined(ZT_UNITS)
// Parameters in units, for the searches over a display: a gain in dB with a parser of its own, an enumeration,
// a stepped count, and a gain whose display falls as its value rises, under two names that differ only in
// case and punctuation. The others as the plain plug-in's.
const char* UnitsName(int32_t index)
{
    // Any index past 4 gets its name written into one static buffer, so each such call overwrites
    // the previous one.
    static const char* const names[] = {"Gain", "Mode", "Steps", "Out Gain", "OUT_GAIN"};
    static char other[32];
    if (index >= 0 && index < 5) return names[index];
    std::snprintf(other, sizeof(other), "Param %d", index);
    return other;
}
const char* UnitsLabel(int32_t index) { return index == 1 || index == 2 ? "" : "dB"; }
void UnitsDisplay(int32_t index, float v, char* out, size_t size)
{
    // Gain maps 0..1 to -60..0 dB, so 0.5 shows -30.0. Mode splits the range into thirds. Steps
    // shows lround(v × 4), so 0.5 shows 2. Indexes 3 and 4 fall from 12.00 at 0 to -12.00 at 1.
    if (index == 0)
        std::snprintf(out, size, "%.1f", -60.0f + 60.0f * v);
    else if (index == 1)
        std::snprintf(out, size, "%s", v < 1.0f / 3 ? "Soft" : v < 2.0f / 3 ? "Medium" : "Hard");
    else if (index == 2)
        std::snprintf(out, size, "%d", int(std::lround(v * 4)));
    else if (index == 3 || index == 4)
        std::snprintf(out, size, "%.2f", 12.0f - 24.0f * v);
    else
        std::snprintf(out, size, "%.3f", v);
}
#endif

// Each call is logged, then the callbacks configured for its opcode run, then a configured fault
// is raised, and only then does the switch answer from the instance and the control block.
intptr_t Dispatcher(AEffect* fx, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    auto* in = static_cast<Instance*>(fx->object);
    const char* text = nullptr;
    if (opcode == effSetProgramName && ptr) text = static_cast<const char*>(ptr);
    // For effEditOpen the logged value is the parent window pointer, not value.
    Log(ZT_DISPATCH, opcode, index, opcode == effEditOpen ? reinterpret_cast<intptr_t>(ptr) : value, opt, 0, text);
    RunCallbacks(opcode, fx);
    if (opcode == effClose) {
        // Freed before a fault on demand, so that a test of that fault leaks nothing.
        delete in;
        // instances counts live descriptors; Enter raises it.
        --g_control.instances;
        MaybeFault(opcode);
        return 0;
    }
    MaybeFault(opcode);
#if defined(ZT_KILL_AT_NAME)
    // A variant that takes its process down whenever it is asked its name (for scans of many files).
    if (opcode == effGetEffectName) KillSelf();
#endif
    switch (opcode) {
    case effSetProgram:
        // A program outside 0..numPrograms-1 is ignored.
        if (value >= 0 && value < g_control.numPrograms) in->program = static_cast<int32_t>(value);
        return 0;
    case effGetProgram: return in->program;
    case effSetProgramName:
        // Taking the program modulo kZtMaxPrograms keeps the index inside the names array.
        std::snprintf(in->programNames[in->program % kZtMaxPrograms], 32, "%s", static_cast<const char*>(ptr));
        return 0;
    // Multiplying by 0 still writes the string but answers 0.
    case effGetProgramName: return PutString(ptr, in->programNames[in->program % kZtMaxPrograms]) * 0;
    case effGetProgramNameIndexed:
        // Answers 0 and writes nothing unless namesProgramsIndexed is set and the index lies
        // within the names array.
        if (!g_control.namesProgramsIndexed || index < 0 || index >= kZtMaxPrograms) return 0;
        return PutString(ptr, in->programNames[index]);
#if defined(ZT_UNITS)
    case effGetParamLabel: return PutString(ptr, UnitsLabel(index)) * 0;
    case effGetParamDisplay: {
        char display[32];
        UnitsDisplay(index, index >= 0 && index < kZtMaxParams ? in->params[index] : 0.0f, display, sizeof(display));
        return PutString(ptr, display) * 0;
    }
    case effGetParamName: return PutString(ptr, UnitsName(index)) * 0;
#else
    case effGetParamLabel: return PutString(ptr, "dB") * 0;
    case effGetParamDisplay: {
        char display[32];
        std::snprintf(display, sizeof(display), "%.3f", index >= 0 && index < kZtMaxParams ? in->params[index] : 0.0f);
        return PutString(ptr, display) * 0;
    }
    case effGetParamName: {
        char name[32];
        std::snprintf(name, sizeof(name), "Param %d", index);
        return PutString(ptr, name) * 0;
    }
#endif
    case effEditOpen:
        // The editor's size comes from the configured rect. On Linux OpenEditor answers nullptr,
        // so the call answers 0.
        in->editor = OpenEditor(ptr, g_control.rect.right - g_control.rect.left,
                                g_control.rect.bottom - g_control.rect.top);
        return in->editor ? 1 : 0;
    case effEditClose:
        CloseEditor(in->editor);
        in->editor = nullptr;
        return 0;
    case effEditGetRect:
        *static_cast<ERect**>(ptr) = g_control.rectNull ? nullptr : &g_control.rect;
        return g_control.rectNull ? 0 : 1;
    case effGetPlugCategory: return in->category;
    case effGetEffectName: return PutString(ptr, g_control.effectName);
    case effGetVendorString: return PutString(ptr, g_control.vendor);
    case effGetProductString: return PutString(ptr, g_control.product);
    case effGetVendorVersion: return g_control.vendorVersion;
    case effGetTailSize: return static_cast<intptr_t>(g_control.tailSize);
    case effGetParameterProperties:
        if (ptr && g_control.paramPropsAnswer) std::memcpy(ptr, &g_control.paramProps, sizeof(VstParameterProperties));
        return static_cast<intptr_t>(g_control.paramPropsAnswer);
    case effProcessEvents: {
        const auto* list = static_cast<const VstEvents*>(ptr);
        // eventsSeen and the echo buffers describe only the latest call, while eventsReceived
        // counts across every call.
        g_control.eventsSeenCount = 0;
        in->echo.clear();
        in->echoSysex.clear();
        for (int32_t i = 0; list && i < list->numEvents; ++i) {
            VstEvent* const* const pointers = list->events; // past the two the record declares
            const VstEvent* e = pointers[i];
            ++g_control.eventsReceived;
            // MIDI events are copied whole, and sysex dumps into owned vectors, so that SendBack
            // can echo them once the host's list is no longer in use.
            if (e->type == kVstMidiType) in->echo.push_back(*reinterpret_cast<const VstMidiEvent*>(e));
            if (e->type == kVstSysExType) {
                const auto* x = reinterpret_cast<const VstMidiSysexEvent*>(e);
                in->echoSysex.emplace_back(x->sysexDump, x->sysexDump + x->dumpBytes);
            }
            // Events past kZtMaxEventsSeen are still counted and echoed but not recorded.
            if (g_control.eventsSeenCount >= kZtMaxEventsSeen) continue;
            ZtEventSeen& seen = g_control.eventsSeen[g_control.eventsSeenCount++];
            seen = ZtEventSeen {e->type, e->deltaFrames, e->flags, {}, 0, {}};
            if (e->type == kVstMidiType) std::memcpy(seen.midi, reinterpret_cast<const VstMidiEvent*>(e)->midiData, 4);
            if (e->type == kVstSysExType) {
                const auto* x = reinterpret_cast<const VstMidiSysexEvent*>(e);
                seen.sysexBytes = x->dumpBytes;
                // At most the first 8 bytes of a dump are kept, fewer for a shorter dump.
                std::memcpy(seen.sysexHead, x->sysexDump, std::min<size_t>(8, size_t(x->dumpBytes)));
            }
        }
        return 1;
    }
    case effCanDo: {
        const char* what = static_cast<const char*>(ptr);
        // Answers 1 for the two supported abilities, -1 for offline, and 0 for anything else.
        if (!std::strcmp(what, "receiveVstEvents") || !std::strcmp(what, "bypass")) return 1;
        return !std::strcmp(what, "offline") ? -1 : 0;
    }
    case effSetBypass: return 1;
    case effString2Parameter:
        if (!ptr || index < 0 || index >= kZtMaxParams) return 0;
#if defined(ZT_UNITS)
        // Only the gain has a parser of its own, which clamps to its range as plug-ins do.
        if (index != 0) return 0;
        // Text in dB maps back to 0..1: "-30" gives (-30 + 60) / 60 = 0.5, and "+10" gives 70 /
        // 60, which is clamped to 1.
        in->params[0] = std::clamp((std::strtof(static_cast<const char*>(ptr), nullptr) + 60.0f) / 60.0f, 0.0f, 1.0f);
        return 1;
#endif
        // Without units the text is stored as the raw value, unclamped.
        in->params[index] = std::strtof(static_cast<const char*>(ptr), nullptr);
        return 1;
    // Only the first numParams parameters report as automatable.
    case effCanBeAutomated: return index >= 0 && index < g_control.numParams ? 1 : 0;
    case effGetVstVersion: return 2400;
    case effGetSpeakerArrangement: {
        // The arrangement is one static shared by every instance, handed out as both the input and
        // the output arrangement through the pointers in value and ptr.
        static VstSpeakerArrangement stereo {1, 2, {}};
        stereo.speakers[0].type = 1;
        stereo.speakers[1].type = 2;
        *reinterpret_cast<VstSpeakerArrangement**>(value) = &stereo;
        *static_cast<VstSpeakerArrangement**>(ptr) = &stereo;
        return 1;
    }
    case effSetSpeakerArrangement:
        // Accepted only when the offered channel counts equal the descriptor's input and output
        // counts.
        return reinterpret_cast<VstSpeakerArrangement*>(value)->numChannels == fx->numInputs &&
               static_cast<VstSpeakerArrangement*>(ptr)->numChannels == fx->numOutputs;
    case effGetMidiProgramName: {
        auto* p = static_cast<MidiProgramName*>(ptr);
        // Channel 0 has two programs, Piano at 0 and Organ at 1; a filled entry answers 2, the
        // number of programs.
        if (index != 0 || p->thisProgramIndex < 0 || p->thisProgramIndex > 1) return 0;
        std::strcpy(p->name, p->thisProgramIndex ? "Organ" : "Piano");
        p->midiProgram = char(p->thisProgramIndex);
        p->midiBankMsb = p->midiBankLsb = -1;
        p->parentCategoryIndex = -1;
        return 2;
    }
    case effGetCurrentMidiProgram: {
        // Channel 1 plays "Organ"; the others name none.
        auto* p = static_cast<MidiProgramName*>(ptr);
        if (index != 0) return -1;
        p->thisProgramIndex = 1;
        std::strcpy(p->name, "Organ");
        p->midiProgram = 1;
        p->midiBankMsb = p->midiBankLsb = -1;
        p->parentCategoryIndex = -1;
        return 1;
    }
    case effGetMidiProgramCategory: {
        auto* c = static_cast<MidiProgramCategory*>(ptr);
        if (index != 0 || c->thisCategoryIndex != 0) return 0;
        std::strcpy(c->name, "Keys");
        c->parentCategoryIndex = -1;
        return 1;
    }
    case effHasMidiProgramsChanged: return index == 0 ? 1 : 0;
    case effGetMidiKeyName: {
        auto* k = static_cast<MidiKeyName*>(ptr);
        // Only key 36 has a name; every other key answers 0.
        if (k->thisKeyNumber != 36) return 0;
        std::strcpy(k->keyName, "Kick");
        return 1;
    }
    case effVendorSpecific: {
        // Reverses the first `value` bytes of its buffer. The host's buffer has at least 64 bytes whenever it
        // has one; a larger count is refused, or a host that sends any value (a fuzzer) has the plug-in write
        // past it.
        if (value < 0 || value > 64) return 0;
        auto* bytes = static_cast<uint8_t*>(ptr);
        // j starts at the last byte and the pair swaps while i < j, reversing the bytes in place:
        // value 4 turns ABCD into DCBA, while 0 or 1 changes nothing. A null buffer skips the loop
        // but still answers 42.
        for (intptr_t i = 0, j = value - 1; bytes && i < j; ++i, --j) std::swap(bytes[i], bytes[j]);
        return 42;
    }
    case effGetChunk:
        // With chunkNull the host gets a null pointer together with a nonzero size of 16.
        if (g_control.chunkNull) {
            *static_cast<void**>(ptr) = nullptr;
            return 16;
        }
        if (g_control.bigChunkBytes > 0) {
            const size_t n = size_t(g_control.bigChunkBytes);
            // The big chunk is rebuilt only when its size changes. Byte i is seed + 7i cut to 8
            // bits, so seed 3 gives 3, 10, 17 and so on.
            if (in->bigChunk.size() != n) {
                in->bigChunk.resize(n);
                for (size_t i = 0; i < n; ++i) in->bigChunk[i] = uint8_t(g_control.bigChunkSeed + i * 7);
            }
            *static_cast<void**>(ptr) = in->bigChunk.data();
            // Any chunkAnswer other than -1 replaces the size reported for the chunk.
            return g_control.chunkAnswer != -1 ? static_cast<intptr_t>(g_control.chunkAnswer) : intptr_t(n);
        }
        {
            // The snapshot lives in the instance and is refreshed on every call, so the pointer
            // handed out stays valid while the instance lives, holding the state of the latest
            // call.
            ChunkState& c = in->chunk;
            c.magic = kChunkMagic;
            c.program = in->program;
            std::memcpy(c.params, in->params, sizeof(c.params));
            std::memcpy(c.programNames, in->programNames, sizeof(c.programNames));
            *static_cast<void**>(ptr) = &c;
            return g_control.chunkAnswer != -1 ? static_cast<intptr_t>(g_control.chunkAnswer) : sizeof(ChunkState);
        }
    case effSetChunk: {
        ++g_control.setChunkCount;
        // Read as a plug-in that takes its chunk for text does.
        g_control.chunkEndByte = value > 0 ? static_cast<const unsigned char*>(ptr)[value] : -1;
        // A chunk of exactly bigChunkBytes is checked by its sum and by whether a zero byte
        // follows its end, then accepted without further checks.
        if (g_control.bigChunkBytes > 0 && value == g_control.bigChunkBytes) {
            const auto* bytes = static_cast<const uint8_t*>(ptr);
            g_control.bigChunkSum = ZtChunkSum(bytes, size_t(value));
            g_control.bigChunkZeroAfter = bytes[value] == 0;
            return 1;
        }
        // Any other chunk must be exactly one ChunkState in size. It is copied out first, so ptr
        // need not be aligned for the struct.
        if (value != sizeof(ChunkState)) return 0;
        ChunkState c;
        std::memcpy(&c, ptr, sizeof(c));
        // A chunk from outside is checked as a careful plug-in would: a program out of range would index past
        // the names (negative: before them), a name without its end would be read past it.
        if (c.magic != kChunkMagic || c.program < 0 || c.program >= kZtMaxPrograms) return 0;
        // Each name is made to end within its 32 bytes before it is kept.
        for (auto& name : c.programNames) name[sizeof(name) - 1] = 0;
        in->program = c.program;
        std::memcpy(in->params, c.params, sizeof(in->params));
        std::memcpy(in->programNames, c.programNames, sizeof(in->programNames));
        return 1;
    }
    case effShellGetNextPlugin: {
        // Sub-plug-ins are listed in order, with 0 after the last. Each name is copied into ptr
        // and the answer is that sub's ID.
        if (in->shellCursor >= g_control.numSubs) return 0;
        const ZtSubPlugin& sub = g_control.subs[in->shellCursor++];
        std::strcpy(static_cast<char*>(ptr), sub.name);
        return sub.uniqueID;
    }
    default: return 0;
    }
}

// The fault check comes before the log, so a fault here leaves no entry for the call, unlike
// SetParameter.
float GetParameter(AEffect* fx, int32_t index)
{
    auto* in = static_cast<Instance*>(fx->object);
    MaybeFault(ZT_AT_GETPARAM);
    const float v = index >= 0 && index < kZtMaxParams ? in->params[index] : 0.0f;
    Log(ZT_GETPARAM, 0, index, 0, v, 0, nullptr);
    return v;
}

void SetParameter(AEffect* fx, int32_t index, float value)
{
    auto* in = static_cast<Instance*>(fx->object);
    // Logged before any fault, so the log holds the value that set the fault off.
    Log(ZT_SETPARAM, 0, index, 0, value, 0, nullptr);
    MaybeFault(ZT_AT_SETPARAM);
    // The trigger values kill or hang the plug-in here too (a preset that carries one).
    if (value == kZtTriggerKill) Fault(ZT_FAULT_KILL);
    if (value == kZtTriggerHang) Fault(ZT_FAULT_SLEEP);
    // An index outside the array is ignored after the trigger checks.
    if (index >= 0 && index < kZtMaxParams) in->params[index] = value;
}

// What a block sends the host: its events back, and a new latency.
void SendBack(AEffect* fx)
{
    // Called at the end of each processing block.
    auto* in = static_cast<Instance*>(fx->object);
    // Echoes only when echoEvents is set and the latest effProcessEvents kept something.
    if (g_control.echoEvents && (!in->echo.empty() || !in->echoSysex.empty())) {
        std::vector<VstMidiSysexEvent> sysex(in->echoSysex.size());
        std::vector<VstEvent*> pointers;
        for (VstMidiEvent& e : in->echo) {
            // Each MIDI event goes back with its second data byte raised by one, so a note 60
            // returns as 61.
            e.midiData[1] = char(e.midiData[1] + 1);
            pointers.push_back(reinterpret_cast<VstEvent*>(&e));
        }
        for (size_t i = 0; i < sysex.size(); ++i) {
            sysex[i] = VstMidiSysexEvent {kVstSysExType,
                                          sizeof(VstMidiSysexEvent),
                                          0,
                                          0,
                                          int32_t(in->echoSysex[i].size()),
                                          0,
                                          in->echoSysex[i].data(),
                                          0};
            pointers.push_back(reinterpret_cast<VstEvent*>(&sysex[i]));
        }
        // The list is built in a byte buffer sized as the header up to events plus one pointer per
        // event, and numEvents and the pointers are written into it.
        std::vector<uint8_t> list(offsetof(VstEvents, events) + pointers.size() * sizeof(VstEvent*));
        auto* events = reinterpret_cast<VstEvents*>(list.data());
        events->numEvents = int32_t(pointers.size());
        std::memcpy(list.data() + offsetof(VstEvents, events), pointers.data(), pointers.size() * sizeof(VstEvent*));
        g_control.echoAnswer = g_host(fx, audioMasterProcessEvents, 0, 0, events, 0.0f);
        in->echo.clear();
        in->echoSysex.clear();
    }
    // A newLatency of -1 leaves the delay alone. Any other value is taken once it differs from the
    // current delay and is reported through audioMasterIOChanged, whose answer is kept.
    if (g_control.newLatency >= 0 && fx->initialDelay != g_control.newLatency) {
        fx->initialDelay = g_control.newLatency;
        g_control.ioChangedAnswer = g_host(fx, audioMasterIOChanged, 0, 0, nullptr, 0.0f);
    }
}

// A gain: every output is its input times twice parameter 0 (0.5 passes the input unchanged); outputs
// without an input are silent.
void ProcessReplacing(AEffect* fx, float** inputs, float** outputs, int32_t frames)
{
    auto* in = static_cast<Instance*>(fx->object);
    // Parameter 0 at 0.5 gives gain 1.0; 0.25 gives 0.5.
    const float gain = 2.0f * in->params[0];
    const bool fault = g_control.faultKind != ZT_FAULT_NONE && g_control.faultWhere == ZT_AT_PROCESS;
    if (fx->numInputs > 0)
        for (int32_t f = 0; f + 1 < frames; ++f) {
            if (inputs[0][f] != kZtTriggerMark) continue;
            const float what = inputs[0][f + 1];
            if (what == kZtTriggerKill) Fault(ZT_FAULT_KILL);
            if (what == kZtTriggerHang) Fault(ZT_FAULT_SLEEP);
            if (what == kZtTriggerFault) Fault(ZT_FAULT_NULL_DEREF);
        }
    // A process fault writes only the first half of the block before faulting: 7 frames write 3.
    const int32_t upTo = fault ? frames / 2 : frames;
    for (int32_t c = 0; c < fx->numOutputs; ++c)
        for (int32_t f = 0; f < upTo; ++f) outputs[c][f] = c < fx->numInputs ? inputs[c][f] * gain : 0.0f;
    if (fault) Fault(g_control.faultKind);
    const int32_t delay = fx->initialDelay;
    // A delay of zero or less, above 2^20 frames, or with no outputs leaves the output undelayed.
    if (delay > 0 && delay <= 1 << 20 && fx->numOutputs > 0) {
        const size_t outs = size_t(fx->numOutputs);
        // The line is reallocated and cleared only when the delay or the output count changes.
        if (in->delayLine.size() != size_t(delay) * outs) {
            in->delayLine.assign(size_t(delay) * outs, 0.0f);
            in->delayPos = 0;
        }
        for (int32_t f = 0; f < upTo; ++f) {
            // Each frame swaps the output with what its slot held a delay earlier. With delay 2,
            // the first two frames come out silent and frame 0's value appears at frame 2.
            float* slot = &in->delayLine[size_t(in->delayPos) * outs];
            for (size_t c = 0; c < outs; ++c) std::swap(slot[c], outputs[c][f]);
            in->delayPos = (in->delayPos + 1) % delay;
        }
    }
    // Callbacks and the echo come after the output has been written and delayed.
    RunCallbacks(ZT_AT_PROCESS, fx);
    SendBack(fx);
}

// Applies only the gain, with no triggers, faults or delay; doubleBlocks counts these calls.
void ProcessDoubleReplacing(AEffect* fx, double** inputs, double** outputs, int32_t frames)
{
    auto* in = static_cast<Instance*>(fx->object);
    ++g_control.doubleBlocks;
    const double gain = 2.0 * in->params[0];
    for (int32_t c = 0; c < fx->numOutputs; ++c)
        for (int32_t f = 0; f < frames; ++f) outputs[c][f] = c < fx->numInputs ? inputs[c][f] * gain : 0.0;
    SendBack(fx);
}

// Every exported entry point goes through here, and via records which one the host used (1 for
// main, 2 for VSTPluginMain).
AEffect* Enter(HostCallbackProc host, int via)
{
    g_control.host = host;
    g_host = host;
    g_control.enteredVia = via;
    Log(ZT_ENTRY, 0, 0, 0, 0, 0, nullptr);
    // Entry callbacks run before any descriptor exists, so they pass nullptr as the effect.
    RunCallbacks(ZT_AT_ENTRY, nullptr);
    MaybeFault(ZT_AT_ENTRY);
#if defined(ZT_NULL_ENTRY)
    return nullptr;
#else
#if defined(ZT_BAD_MAGIC)
    static Instance rejected; // the host forgets a bad descriptor without a call, so it is not allocated
    Instance* in = &rejected;
#else
    // Value-initialised, so every field starts at zero, the editor pointer at nullptr, and the
    // vectors empty.
    auto* in = new (std::nothrow) Instance {};
    if (!in) return nullptr;
#endif
    AEffect& fx = in->fx;
#if defined(ZT_BAD_MAGIC)
    fx.magic = 0x12345678;
#else
    fx.magic = kMagic;
#endif
    fx.dispatcher = Dispatcher;
    fx.getParameter = GetParameter;
    fx.setParameter = SetParameter;
    fx.processReplacing = ProcessReplacing;
    fx.processDoubleReplacing = ProcessDoubleReplacing;
    fx.numPrograms = g_control.numPrograms;
    fx.numParams = g_control.numParams;
    fx.numInputs = g_control.numInputs;
    fx.numOutputs = g_control.numOutputs;
    fx.flags = g_control.flags;
    fx.initialDelay = g_control.initialDelay;
    fx.uniqueID = g_control.uniqueID;
    fx.version = g_control.version;
    fx.object = in;
    in->category = g_control.category;
    std::memcpy(in->params, g_control.params, sizeof(in->params));
    std::memcpy(in->programNames, g_control.programNames, sizeof(in->programNames));
    // The shell asks the host which ID it is loading. A matching sub lends its reported ID and
    // category, while an answer of 0 or no match leaves the shell's own.
    if (g_control.isShell) {
        // A shell answers with the descriptor of the sub-plug-in the host asked for, or its own.
        const auto requested = static_cast<int32_t>(host(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0.0f));
        for (int i = 0; i < g_control.numSubs && requested != 0; ++i) {
            if (g_control.subs[i].uniqueID != requested) continue;
            fx.uniqueID = g_control.subs[i].reportedID;
            in->category = g_control.subs[i].category;
        }
    }
    // zutest_call_from_thread passes this descriptor to the host.
    g_control.lastEffect = &fx;
    ++g_control.instances;
    return &fx;
#endif
}

// Restores every setting to its default and zeroes the log and the counters, except instances,
// which it leaves as it is. With ZT_SHELL the defaults describe a shell of three subs.
void ResetControl()
{
    ZtControl& c = g_control;
    c.logCount.store(0);
    c.hangRelease.store(0);
    c.hanging.store(0);
    c.forkedPid.store(0);
    c.uniqueID = 0x5A74506C; // 'ZtPl'
    c.version = 1200;
    c.numPrograms = 4;
    c.numParams = 8;
    c.numInputs = 2;
    c.numOutputs = 2;
    c.flags = effFlagsCanReplacing;
    c.initialDelay = 0;
    c.category = 1;
    c.vendorVersion = 4321;
    c.tailSize = 0;
    std::strcpy(c.effectName, "Zt Test Effect");
    std::strcpy(c.vendor, "Zuvst Tests");
    std::strcpy(c.product, "Zt Product");
    c.fillBytes = 0;
    c.namesProgramsIndexed = 1;
    for (int i = 0; i < kZtMaxPrograms; ++i) std::snprintf(c.programNames[i], 32, "Program %d", i);
    for (int i = 0; i < kZtMaxParams; ++i) c.params[i] = 0.5f;
    c.paramPropsAnswer = 0;
    std::memset(&c.paramProps, 0, sizeof(c.paramProps));
    c.rectNull = 0;
    c.rect = ERect {0, 0, 300, 400};
    c.chunkAnswer = -1;
    c.chunkNull = 0;
    c.setChunkCount = 0;
    c.chunkEndByte = -1;
    c.bigChunkBytes = 0;
    c.bigChunkSeed = 0;
    c.bigChunkSum = 0;
    c.bigChunkZeroAfter = 0;
    c.eventsSeenCount = 0;
    c.eventsReceived = 0;
    c.echoEvents = 0;
    c.echoAnswer = 0;
    c.newLatency = -1;
    c.ioChangedAnswer = 0;
    c.doubleBlocks = 0;
    c.faultKind = ZT_FAULT_NONE;
    c.faultWhere = ZT_AT_NOWHERE;
    c.numCallbacks = 0;
    c.callbacksOnThread = 0;
    c.lastTimeValid = 0;
    c.isShell = 0;
    c.numSubs = 0;
#if defined(ZT_SHELL)
    c.isShell = 1;
    c.uniqueID = 0;
    c.category = 10;
    c.numSubs = 3;
    c.subs[0] = ZtSubPlugin {0x5A745331, 0x5A745331, 1, "Sub One"};
    c.subs[1] = ZtSubPlugin {0x5A745332, 0x5A745332, 2, "Sub Two"};
    c.subs[2] = ZtSubPlugin {0x5A745333, 0x5A745333, 10, "Sub Three"};
#endif
}

// The library's own initialisation hangs until the file named by ZT_INIT_RELEASE exists (with
// ZT_INIT_MASKED, with every signal blocked).
void HangInInitialisation()
{
#if defined(ZT_INIT_MASKED) && !defined(_WIN32)
    sigset_t all, old;
    sigfillset(&all);
    // The old mask is kept so it can be restored once the hang is released.
    pthread_sigmask(SIG_BLOCK, &all, &old);
#endif
    // Polls every 2 ms. With ZT_INIT_RELEASE unset, the loop never ends.
    const char* release = std::getenv("ZT_INIT_RELEASE");
    while (!release || !FileExists(release)) SleepMs(2);
#if defined(ZT_INIT_MASKED) && !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// g_init runs while the library is being loaded, before any entry point, so the ZT_INIT_ faults
// and hangs happen during loading itself.
struct Init {
    Init()
    {
#if defined(ZT_INIT_FAULT)
        volatile int* volatile p = nullptr;
        *p = 1;
#endif
#if defined(ZT_INIT_HANG)
        HangInInitialisation();
#endif
        // A block shared with a test process was set up there; a server loading the plug-in keeps it.
        ControlBlock();
        // A shared block is kept as it stands when its uniqueID is nonzero. A private block, or a
        // newly created file, which ftruncate fills with zeros, gets the defaults.
        if (!g_sharedControl || g_control.uniqueID == 0) ResetControl();
    }
} g_init;

} // namespace

// Tests reach the block and reset it through these exports, whether the block is process-local or
// the mapped file.
ZT_EXPORT ZtControl* zutest_control() { return &g_control; }
ZT_EXPORT void zutest_reset() { ResetControl(); }

// Calls the host from a thread of the plug-in's own, on the most recent instance.
ZT_EXPORT int64_t zutest_call_from_thread(int32_t opcode, int32_t index, int64_t value, void* ptr, float opt)
{
    // The join ends the thread before result is read, so the lambda's reference captures stay
    // valid for the host call.
    int64_t result = 0;
    std::thread t(
        [&] { result = g_host(g_control.lastEffect, opcode, index, static_cast<intptr_t>(value), ptr, opt); });
    t.join();
    return result;
}

#if defined(ZT_ENTRY_MAIN)
// The asm label gives this function the symbol name main, the old VST 2 entry name, without
// defining a C++ main.
ZT_EXPORT AEffect* ZtMainEntry(HostCallbackProc host) __asm__("main");
AEffect* ZtMainEntry(HostCallbackProc host) { return Enter(host, 1); }
#endif
#if defined(ZT_ENTRY_VSTMAIN)
ZT_EXPORT AEffect* VSTPluginMain(HostCallbackProc host) { return Enter(host, 2); }
#endif
