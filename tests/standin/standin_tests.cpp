// The stand-in driven as a DAW drives a plug-in: dlopen of the copy, its entry point, the dispatcher, blocks
// from one audio thread at real-time pace. Nothing of ours is linked: the host is foreign.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/test_plugin_control.h"

// Last: Xlib defines names (None, Bool) that the test framework uses.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace zuvst::vst2;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr double kRate = 48000;
constexpr int32_t kBlock = 64;

std::string ZtPlugin() { return std::string(ZT_PLUGIN_DIR) + "/zt_plugin.so"; }

// A folder of the test's own, removed with it.
struct Folder {
    Folder()
    {
        char name[] = "/tmp/zuvst-standin-XXXXXX";
        path = mkdtemp(name);
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// zuvst bridge, as a user runs it.
// One MIDI message as a host's event list of one (effProcessEvents).
struct OneNote {
    VstMidiEvent note {};
    struct {
        int32_t numEvents = 1;
        intptr_t reserved = 0;
        VstEvent* events[2] {};
    } list;
    OneNote(uint8_t status, uint8_t key, uint8_t velocity, int32_t frame = 0)
    {
        note.type = kVstMidiType;
        note.byteSize = sizeof note;
        note.deltaFrames = frame;
        note.midiData[0] = char(status);
        note.midiData[1] = char(key);
        note.midiData[2] = char(velocity);
        list.events[0] = reinterpret_cast<VstEvent*>(&note);
    }
    void* Events() { return &list; }
};

int Bridge(const std::string& arguments)
{
    const std::string line = std::string(ZUVST_BIN_DIR) + "/zuvst bridge " + arguments + " >/dev/null";
    return WEXITSTATUS(std::system(line.c_str()));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a host's audio thread must not do inside a plug-in: allocate (counted by the test's own malloc, which
// hands on to the C library's) and call on a socket (trapped on that thread alone by a seccomp filter; the
// call then fails).
thread_local bool t_watchAllocations = false;
std::atomic<int> g_allocations {0}, g_socketCalls {0};

#if defined(__x86_64__)
void OnSocketCall(int, siginfo_t*, void* context)
{
    ++g_socketCalls;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
}

bool TrapSocketCallsOnThisThread()
{
    struct sigaction action {};
    action.sa_sigaction = OnSocketCall;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &action, nullptr);
    const unsigned calls[] = {__NR_socket, __NR_connect,  __NR_sendmsg,  __NR_recvmsg,
                              __NR_sendto, __NR_recvfrom, __NR_sendmmsg, __NR_recvmmsg};
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                                       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (unsigned nr : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
bool TrapSocketCallsOnThisThread() { return false; }
#endif

// A small VST 2 host.
class Host {
public:
    ~Host() { Close(); }
    bool Load(const std::string& path)
    {
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_library) return false;
        auto entry = reinterpret_cast<EntryProc>(dlsym(m_library, "VSTPluginMain"));
        if (!entry) entry = reinterpret_cast<EntryProc>(dlsym(m_library, "main"));
        fx = entry ? entry(Callback) : nullptr;
        if (!fx || fx->magic != kMagic) return false;
        fx->user = this;
        Dispatch(effOpen);
        return true;
    }
    void Start()
    {
        Dispatch(effSetSampleRate, 0, 0, nullptr, float(kRate));
        Dispatch(effSetBlockSize, 0, kBlock);
        Dispatch(effMainsChanged, 0, 1);
        Dispatch(effStartProcess);
    }
    void Close()
    {
        if (fx) {
            Dispatch(effStopProcess);
            Dispatch(effMainsChanged, 0, 0);
            Dispatch(effClose);
            fx = nullptr;
        }
        if (m_library) dlclose(m_library);
        m_library = nullptr;
    }
    intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0)
    {
        return fx->dispatcher(fx, opcode, index, value, ptr, opt);
    }
    std::string Text(int32_t opcode, int32_t index = 0)
    {
        char text[256] = {};
        Dispatch(opcode, index, 0, text);
        return text;
    }
    // One block of stereo; returns how long the plug-in took.
    std::chrono::nanoseconds Block(std::vector<float>* in, std::vector<float>* out)
    {
        float* ins[2] = {in[0].data(), in[1].data()};
        float* outs[2] = {out[0].data(), out[1].data()};
        const auto start = std::chrono::steady_clock::now();
        fx->processReplacing(fx, ins, outs, kBlock);
        return std::chrono::steady_clock::now() - start;
    }

    AEffect* fx = nullptr;
    std::atomic<int> updateDisplays {0}, ioChanges {0};
    std::vector<VstMidiEvent> midiOut; // from the audio thread, read after the block
    VstTimeInfo time {};

private:
    static intptr_t Callback(AEffect* fx, int32_t opcode, int32_t, intptr_t, void* ptr, float)
    {
        Host* self = fx ? static_cast<Host*>(fx->user) : nullptr;
        switch (opcode) {
        case audioMasterProcessEvents: {
            if (!self || !ptr) return 0;
            const auto* list = static_cast<const VstEvents*>(ptr);
            VstEvent* const* pointers = list->events; // past the two the record declares
            for (int32_t i = 0; i < list->numEvents; ++i)
                if (pointers[i]->type == kVstMidiType)
                    self->midiOut.push_back(*reinterpret_cast<const VstMidiEvent*>(pointers[i]));
            return 1;
        }
        case audioMasterIOChanged:
            if (self) ++self->ioChanges;
            return 1;
        case audioMasterVersion: return 2400;
        case audioMasterGetTime:
            if (!self) return 0;
            self->time.sampleRate = kRate;
            self->time.tempo = 120;
            self->time.flags = kVstTempoValid;
            return reinterpret_cast<intptr_t>(&self->time);
        case audioMasterUpdateDisplay:
            if (self) ++self->updateDisplays;
            return 1;
        case audioMasterGetSampleRate: return intptr_t(kRate);
        case audioMasterGetBlockSize: return kBlock;
        default: return 0;
        }
    }
    void* m_library = nullptr;
};

// The test plug-in's control block, shared through a file with every server that loads it.
ZtControl* SharedControl()
{
    static ZtControl* control = [] {
        const std::string file = "/tmp/zt-standin-control-" + std::to_string(getpid());
        setenv("ZT_CONTROL_FILE", file.c_str(), 1);
        void* plugin = dlopen(ZtPlugin().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto control = reinterpret_cast<ZtControlProc>(dlsym(plugin, "zutest_control"));
        auto reset = reinterpret_cast<ZtResetProc>(dlsym(plugin, "zutest_reset"));
        reset();
        std::atexit([] { unlink(getenv("ZT_CONTROL_FILE")); });
        return control();
    }();
    return control;
}

TEST(StandIn, SoundsAndLooksAsTheRealPlugin)
{
    if (access(kMVerb, R_OK) != 0) GTEST_SKIP() << "MVerb is not installed";
    Folder dir;
    ASSERT_EQ(Bridge("add " + std::string(kMVerb) + " --to " + dir.path), 0);
    // The comparison is about the samples: a loaded machine must not drop a block here.
    setenv("ZUVST_STANDIN_DEADLINE_MS", "10000", 1);
    Host direct, standIn;
    ASSERT_TRUE(direct.Load(kMVerb));
    ASSERT_TRUE(standIn.Load(dir.path + "/MVerb-vst.so"));
    unsetenv("ZUVST_STANDIN_DEADLINE_MS");
    const AEffect &a = *direct.fx, &b = *standIn.fx;
    EXPECT_EQ(a.uniqueID, b.uniqueID);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.numParams, b.numParams);
    EXPECT_EQ(a.numPrograms, b.numPrograms);
    EXPECT_EQ(a.numInputs, b.numInputs);
    EXPECT_EQ(a.numOutputs, b.numOutputs);
    EXPECT_EQ(a.initialDelay, b.initialDelay);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(direct.Text(effGetEffectName), standIn.Text(effGetEffectName));
    EXPECT_EQ(direct.Text(effGetVendorString), standIn.Text(effGetVendorString));
    EXPECT_EQ(direct.Dispatch(effGetPlugCategory), standIn.Dispatch(effGetPlugCategory));
    for (int32_t i = 0; i < a.numParams; ++i) {
        EXPECT_EQ(direct.Text(effGetParamName, i), standIn.Text(effGetParamName, i)) << i;
        const float v = float((i * 37) % 100) / 100.0f;
        a.setParameter(direct.fx, i, v);
        b.setParameter(standIn.fx, i, v);
    }
    direct.Start();
    standIn.Start();
    // Once the values reached the plug-in, the host reads the plug-in's own (rounded by some).
    for (int32_t i = 0; i < a.numParams; ++i)
        EXPECT_EQ(a.getParameter(direct.fx, i), b.getParameter(standIn.fx, i)) << i;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in[2], outA[2], outB[2];
    for (int c = 0; c < 2; ++c) {
        in[c].resize(kBlock);
        outA[c].resize(kBlock);
        outB[c].resize(kBlock);
    }
    double worst = 0;
    for (int block = 0; block < 400; ++block) {
        for (int c = 0; c < 2; ++c)
            for (float& s : in[c]) s = block < 100 ? noise(random) : 0.0f; // then the tail
        direct.Block(in, outA);
        standIn.Block(in, outB);
        for (int c = 0; c < 2; ++c)
            for (int32_t f = 0; f < kBlock; ++f) worst = std::max(worst, double(std::fabs(outA[c][f] - outB[c][f])));
    }
    // The same code on the same samples; only denormals may differ (the server flushes them to zero).
    EXPECT_LE(worst, 1e-30);
    for (int32_t i = 0; i < a.numParams; ++i)
        EXPECT_EQ(direct.Text(effGetParamDisplay, i), standIn.Text(effGetParamDisplay, i)) << i;
}

// The real editor in the host's own X11 window, drawn by the plug-in in its server; after a crash of the
// server the host's window is still there and the editor opens in it again.
// A virtual X server for the test (DISPLAY names it while it runs) and a window of the host's on it.
struct VirtualDisplay {
    VirtualDisplay()
    {
        const std::string name = ":" + std::to_string(150 + getpid() % 100);
        xvfb = fork();
        if (xvfb == 0) {
            freopen("/dev/null", "w", stderr);
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !x; ++i) {
            usleep(50000);
            x = XOpenDisplay(name.c_str());
        }
        if (!x) return;
        setenv("DISPLAY", name.c_str(), 1);
        window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, 0, 0);
        XMapWindow(x, window);
        XSync(x, False);
    }
    ~VirtualDisplay()
    {
        if (x) XCloseDisplay(x);
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
        unsetenv("DISPLAY");
    }
    std::vector<Window> Children()
    {
        XSync(x, False);
        Window root = 0, parent = 0, *list = nullptr;
        unsigned count = 0;
        XQueryTree(x, window, &root, &parent, &list, &count);
        std::vector<Window> all(list, list + count);
        if (list) XFree(list);
        return all;
    }
    pid_t xvfb = -1;
    Display* x = nullptr;
    Window window = 0;
};

TEST(StandIn, EditorInTheHostsWindow)
{
    if (access(kMVerb, R_OK) != 0) GTEST_SKIP() << "MVerb is not installed";
    VirtualDisplay display;
    ASSERT_NE(display.x, nullptr) << "Xvfb did not start";
    Display* x = display.x;
    const Window window = display.window;
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    Folder dir;
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    ASSERT_EQ(Bridge("add " + std::string(kMVerb) + " --to " + dir.path), 0);
    const auto children = [&] { return display.Children().size(); };
    {
        Host host;
        ASSERT_TRUE(host.Load(dir.path + "/MVerb-vst.so"));
        ASSERT_TRUE(host.fx->flags & effFlagsHasEditor);
        host.Start();
        ASSERT_EQ(host.Dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(window)), 1);
        ERect* rect = nullptr;
        ASSERT_EQ(host.Dispatch(effEditGetRect, 0, 0, &rect), 1);
        ASSERT_NE(rect, nullptr);
        EXPECT_GT(rect->right - rect->left, 0);
        for (int i = 0; i < 10; ++i) host.Dispatch(effEditIdle);
        XSync(x, False);
        EXPECT_GE(children(), 1u); // the plug-in's window, made by the server, inside ours
        // The server goes: the host's window stays, and the editor comes back in it.
        const std::string servers = dir.path + "/servers";
        std::system(("pgrep -P " + std::to_string(getpid()) + " zuvstserver > " + servers).c_str());
        const pid_t server = std::atoi(ReadFile(servers).c_str());
        ASSERT_GT(server, 0);
        kill(server, SIGKILL);
        bool back = false;
        for (int i = 0; i < 200 && !back; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            host.Dispatch(effEditIdle);
            back = ReadFile(dir.path + "/zuvst/standin.log").find("\tback\t") != std::string::npos;
        }
        EXPECT_TRUE(back);
        XSync(x, False);
        EXPECT_GE(children(), 1u);
        EXPECT_EQ(host.Dispatch(effEditClose), 1);
        host.Close();
    }
    XWindowAttributes attributes {};
    EXPECT_NE(XGetWindowAttributes(x, window, &attributes), 0); // still ours, still there
}

// A Windows plug-in's editor through its stand-in: a Win32 window that Wine shows as an X11 window, inside the
// host's window, drawn, at the plug-in's size and at the size it asks for later, and gone when closed.
TEST(StandIn, AWindowsEditorInTheHostsWindow)
{
    const std::string dll = std::string(ZT_PLUGIN_DIR) + "/zt_plugin.dll";
    if (access(dll.c_str(), F_OK) != 0) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    ZtControl* control = SharedControl();
    control->flags |= effFlagsHasEditor;
    control->rect = ERect {0, 0, 120, 200};
    ZtCallbackRequest& resize = control->callbacks[control->numCallbacks++];
    resize = ZtCallbackRequest {};
    resize.when = effEditIdle;
    resize.opcode = audioMasterSizeWindow;
    resize.index = 260;
    resize.value = 180;
    VirtualDisplay display;
    ASSERT_NE(display.x, nullptr) << "Xvfb did not start";
    Folder dir;
    ASSERT_EQ(Bridge("add " + dll + " --to " + dir.path), 0);
    const auto size = [&](Window w) {
        XWindowAttributes a {};
        XGetWindowAttributes(display.x, w, &a);
        return std::to_string(a.width) + "x" + std::to_string(a.height);
    };
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    {
        Host host;
        ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.so"));
        host.Start();
        // A host window that is not there: the server goes on, and the editor opens in the next one.
        host.Dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(uintptr_t(0x7FFFFF0)));
        host.Dispatch(effEditClose);
        ASSERT_EQ(host.Dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(display.window)), 1);
        std::vector<Window> inside = display.Children();
        ASSERT_EQ(inside.size(), 1u) << "the editor is not inside the host's window";
        EXPECT_EQ(size(inside[0]), "200x120");
        // Drawn: the editor's colour, not the host window's black.
        bool drawn = false;
        for (int i = 0; i < 100 && !drawn; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            XImage* image = XGetImage(display.x, display.window, 100, 60, 1, 1, AllPlanes, ZPixmap);
            drawn = image && XGetPixel(image, 0, 0) != 0;
            if (image) XDestroyImage(image);
        }
        EXPECT_TRUE(drawn) << "the editor's window stayed blank";
        // The plug-in asks for a new size in its idle: the window follows.
        for (int i = 0; i < 100 && size(inside[0]) != "260x180"; ++i) {
            host.Dispatch(effEditIdle);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(size(inside[0]), "260x180");
        EXPECT_EQ(host.Dispatch(effEditClose), 1);
        host.Close();
    }
    EXPECT_TRUE(display.Children().empty()); // the editor went; the host's window stays
    // The server ends before its X server does (which would leave it a broken connection to report).
    const std::string servers = dir.path + "/servers";
    const std::string look = "pgrep -P " + std::to_string(getpid()) + " -f 'zuvstserver[.]exe' > " + servers;
    for (int i = 0; i < 100 && (std::system(look.c_str()), !ReadFile(servers).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ReadFile(servers).empty()) << "the Windows server outlived its editor";
    EXPECT_EQ(ReadFile(dir.path + "/zuvst/standin.log"), ""); // no server ended on the way
    control->numCallbacks = 0;
    control->flags &= ~effFlagsHasEditor;
}

// What a host sees when the plug-in crashes or hangs in a block: silence on time, then the plug-in back
// with its state (the chunk the host read, then the parameter changed after it).
TEST(StandIn, ComesBackAfterACrashOrAHangWithItsState)
{
    struct Case {
        const char* name;
        float trigger;
        const char* logged;
        const char* shared; // ZUVST_STANDIN_SHARED
    } cases[] = {{"killed", kZtTriggerKill, "killed by signal 9", "0"},
                 {"hung", kZtTriggerHang, "no answer to a block", "0"},
                 {"killed in the shared server", kZtTriggerKill, "killed by signal 9", "1"}};
    ZtControl* control = SharedControl();
    control->flags |= effFlagsProgramChunks;
    Folder dir;
    ASSERT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    // A deadline of a few blocks: a test machine under load is late now and then, which would be silence.
    setenv("ZUVST_STANDIN_DEADLINE_MS", "10", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control->hangRelease.store(0);
        setenv("ZUVST_STANDIN_SHARED", c.shared, 1);
        Host host;
        ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.so"));
        host.Start();
        host.fx->setParameter(host.fx, 0, 0.3f);
        ASSERT_EQ(host.Dispatch(effCanDo, 0, 0, const_cast<char*>("nothing")), 0); // a call: the value is sent
        void* chunk = nullptr;
        ASSERT_GT(host.Dispatch(effGetChunk, 0, 0, &chunk), 0);
        host.fx->setParameter(host.fx, 0, 0.35f); // gain 0.7 after the chunk's 0.6
        constexpr float kIn = 0.25f, kOut = kIn * 0.7f;

        // The audio thread: real-time pace, the trigger in block 100.
        std::atomic<bool> done {false};
        std::atomic<size_t> blocks {0};
        std::vector<int> state; // per block: 1 sound as expected, 0 silence, -1 anything else
        std::vector<double> took;
        state.reserve(3000);
        took.reserve(3000);
        g_allocations = 0;
        g_socketCalls = 0;
        bool trapped = false;
        std::thread audio([&] {
            trapped = TrapSocketCallsOnThisThread();
            std::vector<float> in[2], out[2];
            for (int ch = 0; ch < 2; ++ch) {
                in[ch].assign(kBlock, kIn);
                out[ch].assign(kBlock, 1.0f);
            }
            timespec next {};
            clock_gettime(CLOCK_MONOTONIC, &next);
            const long period = long(1e9 * kBlock / kRate);
            for (int block = 0; block < 3000 && !done; ++block) {
                in[0][10] = block == 100 ? kZtTriggerMark : kIn;
                in[0][11] = block == 100 ? c.trigger : kIn;
                // The thread's first block may make its own records once; no block after it allocates.
                t_watchAllocations = block > 0;
                took.push_back(std::chrono::duration<double, std::milli>(host.Block(in, out)).count());
                t_watchAllocations = false;
                bool silent = true, sound = true;
                for (int ch = 0; ch < 2; ++ch)
                    for (int32_t f = 0; f < kBlock; ++f) {
                        silent = silent && out[ch][f] == 0.0f;
                        sound = sound && (block == 100 || std::fabs(out[ch][f] - kOut) < 1e-6f);
                    }
                state.push_back(sound ? 1 : silent ? 0 : -1);
                ++blocks;
                // Back for half a second: done.
                if (block > 500 && state.size() > 400 &&
                    std::all_of(state.end() - 375, state.end(), [](int s) { return s == 1; }))
                    done = true;
                next.tv_nsec += period;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
        bool saidCrashed = false;
        while (!done && blocks.load() < 2900) {
            saidCrashed = saidCrashed || host.Text(effGetEffectName).find("crashed") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        audio.join();
        control->hangRelease.store(1);
        // The audio thread touches no socket, not even for the first block of a fresh server (its lane was made
        // ready off it), and allocates nothing.
        if (trapped) {
            EXPECT_EQ(g_socketCalls.load(), 0);
        }
#if !defined(ZT_SANITIZED)
        EXPECT_EQ(g_allocations.load(), 0);
#endif

        ASSERT_GT(state.size(), 100u);
        // Before the trigger the plug-in sounds (the first blocks may be late on a loaded machine: silence).
        EXPECT_TRUE(std::all_of(state.begin() + 50, state.begin() + 100, [](int s) { return s == 1; }));
        size_t silentFrom = 0, backAt = 0;
        for (size_t i = 101; i < state.size() && !backAt; ++i) {
            if (!silentFrom && state[i] == 0) silentFrom = i;
            if (silentFrom && state[i] == 1) backAt = i;
        }
        EXPECT_TRUE(std::none_of(state.begin() + 100, state.end(), [](int s) { return s < 0; }));
        ASSERT_NE(backAt, 0u) << "the plug-in did not come back";
        const double blockMs = 1000.0 * kBlock / kRate;
        const double worst = *std::max_element(took.begin() + 100, took.end());
        std::printf("[ %s ] silence from block %zu, sound again after %.0f ms, longest block %.2f ms\n", c.name,
                    silentFrom, double(backAt - 100) * blockMs, worst);
        // Audio resumes within a second (with the state: the sound is the gain of the parameter after the chunk).
        EXPECT_LT(double(backAt - 100) * blockMs, 1000.0);
        // No block waits past a bound: the deadline (a loaded machine stretches it, so this checks a bound, not
        // the usual time, which the benchmark measures).
        EXPECT_LT(worst, 400.0);
        EXPECT_TRUE(saidCrashed);
        EXPECT_GE(host.updateDisplays.load(), 2);
        EXPECT_FLOAT_EQ(host.fx->getParameter(host.fx, 0), 0.35f);
        host.Close();
        const std::string log = ReadFile(dir.path + "/zuvst/standin.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("\tback\t"), std::string::npos) << log;
        fs::remove(dir.path + "/zuvst/standin.log");
    }
    unsetenv("ZUVST_STANDIN_SHARED");
}

// MIDI into a block and the plug-in's own back out of it (on the audio thread, with the block), and a
// latency the plug-in changes while it runs.
TEST(StandIn, CarriesMidiBothWaysAndALatencyChange)
{
    ZtControl* control = SharedControl();
    Folder dir;
    ASSERT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    setenv("ZUVST_STANDIN_DEADLINE_MS", "1000", 1);
    control->echoEvents = 1;
    control->newLatency = 32;
    Host host;
    ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.so"));
    host.Start();
    OneNote note(0x90, 60, 100, 5);
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlock, 0.25f);
        out[c].assign(kBlock, 0.0f);
    }
    host.Dispatch(effProcessEvents, 0, 0, note.Events());
    host.Block(in, out);
    EXPECT_EQ(control->eventsSeenCount, 1);
    EXPECT_EQ(control->eventsSeen[0].deltaFrames, 5);
    EXPECT_EQ(control->eventsSeen[0].midi[1], 60);
    ASSERT_EQ(host.midiOut.size(), 1u);
    EXPECT_EQ(host.midiOut[0].deltaFrames, 5);
    EXPECT_EQ(uint8_t(host.midiOut[0].midiData[0]), 0x90);
    EXPECT_EQ(host.midiOut[0].midiData[1], 61); // the plug-in's answer: the note one up
    for (int i = 0; i < 100 && host.ioChanges.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(host.ioChanges.load(), 1);
    EXPECT_EQ(host.fx->initialDelay, 32);
    host.Close();
    control->echoEvents = 0;
    control->newLatency = -1;
    unsetenv("ZUVST_STANDIN_DEADLINE_MS");
}

// A Windows plug-in's stand-in: its server is the Windows one (a private one even when the stand-ins were made
// to share, the shared server being a Linux one); the host hears what the Linux build of the same plug-in gives,
// its MIDI included, and after the server's end the plug-in comes back with its state.
TEST(StandIn, ForAWindowsPluginRunsItInTheWindowsServer)
{
    const std::string dll = std::string(ZT_PLUGIN_DIR) + "/zt_plugin.dll";
    if (access(dll.c_str(), F_OK) != 0) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    ZtControl* control = SharedControl();
    Folder dir;
    ASSERT_EQ(Bridge("add " + dll + " --shared --to " + dir.path), 0);
    ASSERT_TRUE(fs::exists(dir.path + "/zt_plugin.so")); // a Linux library, which a host looks for
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    // A fresh Windows server's first block may take longer than the usual deadline.
    setenv("ZUVST_STANDIN_DEADLINE_MS", "2000", 1);
    control->echoEvents = 1;
    Host direct, standIn;
    ASSERT_TRUE(direct.Load(ZtPlugin()));
    ASSERT_TRUE(standIn.Load(dir.path + "/zt_plugin.so"));
    EXPECT_EQ(direct.fx->uniqueID, standIn.fx->uniqueID);
    EXPECT_EQ(direct.fx->numParams, standIn.fx->numParams);
    EXPECT_EQ(direct.Text(effGetEffectName), standIn.Text(effGetEffectName));
    std::vector<float> in[2], outA[2], outB[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlock, 0.25f);
        outA[c].assign(kBlock, 0.0f);
        outB[c].assign(kBlock, 1.0f);
    }
    OneNote note(0x90, 64, 90, 7);
    for (Host* h : {&direct, &standIn}) {
        h->Start();
        h->fx->setParameter(h->fx, 0, 0.35f);                      // a gain of 0.7
        h->Dispatch(effCanDo, 0, 0, const_cast<char*>("nothing")); // a call: the value is sent
    }
    // Warm-up blocks may be silent while the lane attaches.
    for (int i = 0; i < 500 && outB[0][0] != 0.25f * 0.7f; ++i) standIn.Block(in, outB);
    for (Host* h : {&direct, &standIn}) h->Dispatch(effProcessEvents, 0, 0, note.Events());
    direct.Block(in, outA);
    standIn.Block(in, outB);
    EXPECT_EQ(outA[0], outB[0]);
    EXPECT_EQ(outA[1], outB[1]);
    const std::string servers = dir.path + "/servers";
    std::system(("pgrep -P " + std::to_string(getpid()) + " -f 'zuvstserver[.]exe' > " + servers).c_str());
    EXPECT_FALSE(ReadFile(servers).empty()) << "no Windows server runs";
    ASSERT_EQ(standIn.midiOut.size(), 1u);
    EXPECT_EQ(standIn.midiOut[0].deltaFrames, 7);
    EXPECT_EQ(standIn.midiOut[0].midiData[1], 65);
    control->echoEvents = 0;

    // The server ends in a block: silence, then the plug-in back in a new Windows server, with its gain.
    in[0][10] = kZtTriggerMark;
    in[0][11] = kZtTriggerKill;
    standIn.Block(in, outB);
    in[0][10] = in[0][11] = 0.25f;
    bool back = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!back && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        standIn.Block(in, outB);
        back = outB[0][0] != 0.0f;
    }
    ASSERT_TRUE(back);
    EXPECT_FLOAT_EQ(outB[0][0], 0.25f * 0.7f);
    EXPECT_FLOAT_EQ(standIn.fx->getParameter(standIn.fx, 0), 0.35f);
    standIn.Close();
    direct.Close();
    unsetenv("ZUVST_STANDIN_DEADLINE_MS");
    const std::string log = ReadFile(dir.path + "/zuvst/standin.log");
    EXPECT_NE(log.find("\tback\t"), std::string::npos) << log;
}

// What a host asks beyond parameters and programs is the plug-in's answer: vendor, product and version,
// speaker arrangements both ways, MIDI program and key names, the current MIDI program and its categories.
TEST(StandIn, AnswersAsThePluginBeyondParameters)
{
    SharedControl();
    Folder dir;
    ASSERT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    Host direct, standIn;
    ASSERT_TRUE(direct.Load(ZtPlugin()));
    ASSERT_TRUE(standIn.Load(dir.path + "/zt_plugin.so"));
    for (int32_t op : {effGetVendorString, effGetProductString})
        EXPECT_EQ(direct.Text(op), standIn.Text(op)) << "opcode " << op;
    EXPECT_EQ(direct.Dispatch(effGetVendorVersion), standIn.Dispatch(effGetVendorVersion));
    VstSpeakerArrangement *directIn = nullptr, *directOut = nullptr, *in = nullptr, *out = nullptr;
    ASSERT_EQ(direct.Dispatch(effGetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&directIn), &directOut), 1);
    ASSERT_EQ(standIn.Dispatch(effGetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&in), &out), 1);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->type, directIn->type);
    ASSERT_EQ(out->numChannels, directOut->numChannels);
    for (int32_t i = 0; i < out->numChannels; ++i) EXPECT_EQ(out->speakers[i].type, directOut->speakers[i].type);
    // The plug-in takes an arrangement of its own channel counts and refuses another.
    VstSpeakerArrangement stereo {1, 2, {}}, mono {0, 1, {}};
    EXPECT_EQ(standIn.Dispatch(effSetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&stereo), &stereo), 1);
    EXPECT_EQ(standIn.Dispatch(effSetSpeakerArrangement, 0, reinterpret_cast<intptr_t>(&mono), &mono), 0);
    MidiProgramName a {}, b {};
    a.thisProgramIndex = b.thisProgramIndex = 1;
    EXPECT_EQ(standIn.Dispatch(effGetMidiProgramName, 0, 0, &b), direct.Dispatch(effGetMidiProgramName, 0, 0, &a));
    EXPECT_STREQ(b.name, a.name);
    EXPECT_EQ(b.midiProgram, a.midiProgram);
    EXPECT_EQ(b.midiBankMsb, a.midiBankMsb);
    MidiKeyName key {};
    key.thisKeyNumber = 36;
    EXPECT_EQ(standIn.Dispatch(effGetMidiKeyName, 0, 0, &key), 1);
    EXPECT_STREQ(key.keyName, "Kick");
    key.thisKeyNumber = 37;
    EXPECT_EQ(standIn.Dispatch(effGetMidiKeyName, 0, 0, &key), 0);
    // The current MIDI program, the program categories and whether the names changed: on a channel with
    // them (the first) and one without.
    for (int32_t channel : {0, 1}) {
        MidiProgramName c {}, d {};
        const intptr_t current = direct.Dispatch(effGetCurrentMidiProgram, channel, 0, &c);
        EXPECT_EQ(current, channel == 0 ? 1 : -1);
        EXPECT_EQ(standIn.Dispatch(effGetCurrentMidiProgram, channel, 0, &d), current);
        EXPECT_EQ(d.thisProgramIndex, c.thisProgramIndex);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.midiProgram, c.midiProgram);
        EXPECT_EQ(d.midiBankLsb, c.midiBankLsb);
        MidiProgramCategory x {}, y {};
        const intptr_t categories = direct.Dispatch(effGetMidiProgramCategory, channel, 0, &x);
        EXPECT_EQ(categories, channel == 0 ? 1 : 0);
        EXPECT_EQ(standIn.Dispatch(effGetMidiProgramCategory, channel, 0, &y), categories);
        EXPECT_STREQ(y.name, x.name);
        EXPECT_EQ(y.parentCategoryIndex, x.parentCategoryIndex);
        const intptr_t changed = direct.Dispatch(effHasMidiProgramsChanged, channel);
        EXPECT_EQ(changed, channel == 0 ? 1 : 0);
        EXPECT_EQ(standIn.Dispatch(effHasMidiProgramsChanged, channel), changed);
    }
}

// A shell plug-in gets a stand-in for each plug-in in it, which loads as that plug-in.
TEST(StandIn, AShellsPluginsEachGetAStandIn)
{
    ZtControl* control = SharedControl();
    const int32_t category = control->category, vendorVersion = control->vendorVersion;
    control->isShell = 1; // its own unique ID stays: a shared control block with none is taken for a fresh one
    control->category = 10;
    control->numSubs = 2;
    control->subs[0] = ZtSubPlugin {0x5A745331, 0x5A745331, 1, "Sub One"};
    control->subs[1] = ZtSubPlugin {0x5A745332, 0x5A745332, 2, "Sub/Two"};
    Folder dir;
    EXPECT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    EXPECT_FALSE(fs::exists(dir.path + "/zt_plugin.so"));
    Host host;
    ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.Sub_Two.so"));
    EXPECT_EQ(host.fx->uniqueID, 0x5A745332);
    EXPECT_EQ(host.Dispatch(effGetPlugCategory), 2);
    EXPECT_NE(ReadFile(dir.path + "/zt_plugin.Sub One.so.zuvst").find(std::to_string(0x5A745331)), std::string::npos);
    host.Start(); // its server loads that plug-in of the shell
    EXPECT_EQ(host.Dispatch(effGetVendorVersion), vendorVersion);
    host.Close();
    control->isShell = 0;
    control->numSubs = 0;
    control->category = category;
}

// A note-off in a block the plug-in never had (its server late with the block before) is not lost: it goes
// to the plug-in first in the next block it answers.
TEST(StandIn, OwesTheNoteOffsOfDroppedBlocks)
{
    ZtControl* control = SharedControl();
    Folder dir;
    ASSERT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    setenv("ZUVST_STANDIN_DEADLINE_MS", "10", 1);
    setenv("ZUVST_STANDIN_HANG_MS", "20000", 1); // late, not ended
    control->hangRelease.store(0);
    Host host;
    ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.so"));
    host.Start();
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlock, 0.25f);
        out[c].assign(kBlock, 0.0f);
    }
    const auto send = [&](uint8_t status, uint8_t key, uint8_t velocity) {
        OneNote note(status, key, velocity);
        host.Dispatch(effProcessEvents, 0, 0, note.Events());
    };
    send(0x90, 60, 100);
    send(0x91, 64, 100);
    host.Block(in, out);
    ASSERT_EQ(control->eventsSeenCount, 2);
    // The server sleeps in a block past its deadline; the next block, with the note-offs, is refused at once.
    in[0][10] = kZtTriggerMark;
    in[0][11] = kZtTriggerHang;
    host.Block(in, out);
    in[0][10] = in[0][11] = 0.25f;
    send(0x80, 60, 0);
    send(0x91, 64, 0); // velocity 0: a note-off too
    host.Block(in, out);
    control->hangRelease.store(1);
    // Answered again: the owed note-offs come first, at frame 0.
    control->eventsSeenCount = 0;
    for (int i = 0; i < 200 && control->eventsSeenCount == 0; ++i) {
        host.Block(in, out);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(control->eventsSeenCount, 2);
    EXPECT_EQ(control->eventsSeen[0].midi[0], 0x80);
    EXPECT_EQ(control->eventsSeen[0].midi[1], 60);
    EXPECT_EQ(control->eventsSeen[1].midi[0], 0x81);
    EXPECT_EQ(control->eventsSeen[1].midi[1], 64);
    EXPECT_EQ(control->eventsSeen[0].deltaFrames, 0);
    // Owed once: the block after carries none.
    control->eventsSeenCount = 0;
    host.Block(in, out);
    EXPECT_EQ(control->eventsSeenCount, 0);
    host.Close();
    unsetenv("ZUVST_STANDIN_DEADLINE_MS");
    unsetenv("ZUVST_STANDIN_HANG_MS");
}

// Restarts stop after three within a minute: the plug-in then stays silent and says so.
TEST(StandIn, GivesUpAfterThreeRestartsInAMinute)
{
    ZtControl* control = SharedControl();
    Folder dir;
    ASSERT_EQ(Bridge("add " + ZtPlugin() + " --to " + dir.path), 0);
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    setenv("ZUVST_STANDIN_DEADLINE_MS", "10", 1);
    control->hangRelease.store(0);
    Host host;
    ASSERT_TRUE(host.Load(dir.path + "/zt_plugin.so"));
    host.Start();
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlock, 0.25f);
        out[c].assign(kBlock, 0.0f);
    }
    int crashes = 0, soundRun = 0, silentRun = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && silentRun < 1000) {
        // A crash once the plug-in has sounded for 20 blocks, four times.
        const bool crash = soundRun >= 20 && crashes < 4;
        in[0][10] = crash ? kZtTriggerMark : 0.25f;
        in[0][11] = crash ? kZtTriggerKill : 0.25f;
        crashes += crash ? 1 : 0;
        host.Block(in, out);
        const bool sound = out[0][0] != 0.0f;
        soundRun = sound && !crash ? soundRun + 1 : 0;
        silentRun = sound || crashes < 4 ? 0 : silentRun + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(1333));
    }
    EXPECT_EQ(crashes, 4);
    EXPECT_EQ(silentRun, 1000);
    EXPECT_NE(host.Text(effGetEffectName).find("crashed, off"), std::string::npos);
    host.Close();
    const std::string log = ReadFile(dir.path + "/zuvst/standin.log");
    EXPECT_NE(log.find("\tgave up\t"), std::string::npos) << log;
}

TEST(StandIn, WithItsPluginGoneLoadsAndSaysWhy)
{
    Folder dir;
    const std::string target = dir.path + "/gone.so";
    fs::copy_file(ZtPlugin(), target);
    fs::create_directory(dir.path + "/stand-ins");
    ASSERT_EQ(Bridge("add " + target + " --to " + dir.path + "/stand-ins"), 0);
    fs::remove(target);
    setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    setenv("ZUVST_STANDIN_NOTIFY", "0", 1);
    Host host;
    ASSERT_TRUE(host.Load(dir.path + "/stand-ins/gone.so"));
    EXPECT_EQ(host.fx->uniqueID, 0x5A74506C);
    EXPECT_NE(host.Text(effGetEffectName).find("no plug-in"), std::string::npos);
    EXPECT_NE(host.Text(effGetProductString).find("gone"), std::string::npos);
    host.Start();
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
        in[c].assign(kBlock, 0.5f);
        out[c].assign(kBlock, 1.0f);
    }
    host.Block(in, out);
    EXPECT_EQ(out[0][0], 0.0f);
    host.Close();
    // bridge list says so, sync drops it.
    const std::string list = dir.path + "/list.txt";
    std::system((std::string(ZUVST_BIN_DIR) + "/zuvst bridge list --to " + dir.path + "/stand-ins > " + list).c_str());
    EXPECT_NE(ReadFile(list).find("gone"), std::string::npos);
    EXPECT_EQ(Bridge("sync --to " + dir.path + "/stand-ins"), 0);
    EXPECT_FALSE(fs::exists(dir.path + "/stand-ins/gone.so"));
}

} // namespace

#if !defined(ZT_SANITIZED)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* malloc(size_t size)
{
    if (t_watchAllocations) ++g_allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    if (t_watchAllocations) ++g_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size)
{
    if (t_watchAllocations) ++g_allocations;
    return __libc_realloc(p, size);
}
}
#endif
