// A 64-frame stereo block of MVerb through a stand-in against MVerb loaded directly, back to back in one run
// and from one host thread as a DAW drives them (dlopen, entry point, dispatcher); 30 stand-ins on one
// thread; the resident memory of a stand-in's server beside what the plug-in takes in the host; and the floor
// of any cross-process round trip on this machine, a bare ping-pong on a shared word with nothing else.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zuvstwrap/zuvsteffect/vst2_abi.h"

namespace {

using namespace zuvst::vst2;
using Clock = std::chrono::steady_clock;

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr int32_t kFrames = 64;
constexpr double kRate = 48000;

intptr_t HostCallback(AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == audioMasterVersion ? 2400 : 0;
}

struct Plugin {
    void* library = nullptr;
    AEffect* fx = nullptr;
    bool Load(const std::string& path)
    {
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = library ? reinterpret_cast<EntryProc>(dlsym(library, "VSTPluginMain")) : nullptr;
        if (library && !entry) entry = reinterpret_cast<EntryProc>(dlsym(library, "main"));
        fx = entry ? entry(HostCallback) : nullptr;
        if (!fx) return false;
        fx->dispatcher(fx, effOpen, 0, 0, nullptr, 0);
        fx->dispatcher(fx, effSetSampleRate, 0, 0, nullptr, float(kRate));
        fx->dispatcher(fx, effSetBlockSize, 0, kFrames, nullptr, 0);
        fx->dispatcher(fx, effMainsChanged, 0, 1, nullptr, 0);
        fx->dispatcher(fx, effStartProcess, 0, 0, nullptr, 0);
        return true;
    }
    void Close()
    {
        if (fx) {
            fx->dispatcher(fx, effStopProcess, 0, 0, nullptr, 0);
            fx->dispatcher(fx, effMainsChanged, 0, 0, nullptr, 0);
            fx->dispatcher(fx, effClose, 0, 0, nullptr, 0);
        }
        if (library) dlclose(library);
        fx = nullptr;
        library = nullptr;
    }
};

struct Buffers {
    std::vector<float> in[2], out[2];
    float* ins[2];
    float* outs[2];
    Buffers()
    {
        for (int c = 0; c < 2; ++c) {
            in[c].assign(kFrames, 0.1f);
            out[c].assign(kFrames, 0.0f);
            ins[c] = in[c].data();
            outs[c] = out[c].data();
        }
    }
};

// The stand-in copy, made once per run by the command line as a user makes it, in a folder removed at exit.
char g_folder[] = "/tmp/zuvst-standin-bench-XXXXXX";

void RemoveFolder() { std::system((std::string("rm -rf ") + g_folder).c_str()); }

const std::string& StandInCopy()
{
    static const std::string copy = [] {
        if (!mkdtemp(g_folder)) return std::string();
        std::atexit(RemoveFolder);
        const std::string line = std::string(ZUVST_BIN_DIR) + "/zuvst bridge add " + kMVerb + " --to " + g_folder +
                                 " >/dev/null";
        if (std::system(line.c_str()) != 0) return std::string();
        return std::string(g_folder) + "/MVerb-vst.so";
    }();
    return copy;
}

long RssKb(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The children of this process (the stand-ins' servers).
std::vector<std::string> Children()
{
    std::vector<std::string> all;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* t = tasks ? readdir(tasks) : nullptr) {
        if (t->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
        std::string pid;
        while (in >> pid) all.push_back(pid);
    }
    if (tasks) closedir(tasks);
    return all;
}

// Times each block (one call of block()) and reports the median and 99th percentile, and the median's share
// of a block's duration.
template <class F> void Timed(benchmark::State& state, F&& block)
{
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = Clock::now();
        block();
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return;
    const double median = samples[samples.size() / 2];
    state.counters["median_ns"] = median;
    state.counters["p99_ns"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["of_block_pct"] = 100.0 * median / (1e9 * kFrames / kRate);
}

// range(0): 0 the plug-in loaded directly, 1 through its stand-in; range(1): how many on the thread;
// range(2): 1 the stand-ins share one server.
void Block(benchmark::State& state)
{
    const bool standIn = state.range(0) == 1;
    const std::string path = standIn ? StandInCopy() : std::string(kMVerb);
    if (access(kMVerb, R_OK) != 0 || path.empty()) {
        state.SkipWithError("MVerb or its stand-in is missing");
        return;
    }
    // The cost of a block, not the deadline: a block late on a busy machine would come back as silence at once.
    setenv("ZUVST_STANDIN_DEADLINE_MS", "1000", 1);
    setenv("ZUVST_STANDIN_SHARED", state.range(2) ? "1" : "0", 1);
    const long before = RssKb("self");
    std::vector<Plugin> plugins(size_t(state.range(1)));
    for (Plugin& p : plugins)
        if (!p.Load(path)) {
            state.SkipWithError("loading failed");
            return;
        }
    Buffers b;
    // Warm: the lanes attach, the servers learn the pace.
    for (int i = 0; i < 200; ++i)
        for (Plugin& p : plugins) p.fx->processReplacing(p.fx, b.ins, b.outs, kFrames);
    Timed(state, [&] {
        for (const Plugin& p : plugins) p.fx->processReplacing(p.fx, b.ins, b.outs, kFrames);
    });
    state.counters["host_rss_kb_each"] = double(RssKb("self") - before) / double(plugins.size());
    if (standIn) {
        long servers = 0;
        const std::vector<std::string> children = Children();
        for (const std::string& pid : children) servers += RssKb(pid);
        state.counters["server_rss_kb_each"] = children.empty() ? 0.0 : double(servers) / double(children.size());
    }
    for (Plugin& p : plugins) p.Close();
}

void Futex(std::atomic<uint32_t>* word, int op, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The floor: a round trip to another process that answers at once, through a request and a reply word on
// cache lines of their own in shared memory. range(0): 0 both sides spin (a lane back to back), 1 both
// sleep in the futex (a lane whose server sleeps between blocks); range(1): how many such processes, asked
// one after the other in each block (as 30 stand-ins with a server each).
void RoundTripFloor(benchmark::State& state)
{
    const bool sleep = state.range(0) == 1;
    const int count = int(state.range(1));
    constexpr uint32_t kEnd = 0xFFFFFFFFu;
    constexpr size_t kWordsPerPeer = 32; // request and reply 64 bytes apart
    const size_t bytes = size_t(count) * kWordsPerPeer * sizeof(uint32_t);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        state.SkipWithError("no shared memory");
        return;
    }
    auto* words = new (memory) std::atomic<uint32_t>[size_t(count) * kWordsPerPeer] {};
    const auto request = [&](int i) { return &words[size_t(i) * kWordsPerPeer]; };
    const auto reply = [&](int i) { return &words[size_t(i) * kWordsPerPeer + 16]; };
    // Waits until *word is no longer seen.
    const auto wait = [&](std::atomic<uint32_t>* word, uint32_t seen) {
        uint32_t now;
        while ((now = word->load(std::memory_order_acquire)) == seen)
            if (sleep) Futex(word, FUTEX_WAIT, seen);
        return now;
    };
    std::vector<pid_t> peers;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (uint32_t seen = 0;;) {
                seen = wait(request(i), seen);
                if (seen == kEnd) _exit(0);
                reply(i)->store(seen, std::memory_order_release);
                if (sleep) Futex(reply(i), FUTEX_WAKE, 1);
            }
        }
        peers.push_back(pid);
    }
    uint32_t number = 0;
    Timed(state, [&] {
        ++number;
        for (int i = 0; i < count; ++i) {
            request(i)->store(number, std::memory_order_release);
            if (sleep) Futex(request(i), FUTEX_WAKE, 1);
            wait(reply(i), number - 1);
        }
    });
    for (int i = 0; i < count; ++i) {
        request(i)->store(kEnd, std::memory_order_release);
        Futex(request(i), FUTEX_WAKE, 1);
    }
    for (pid_t pid : peers) waitpid(pid, nullptr, 0);
    munmap(memory, bytes);
}

BENCHMARK(RoundTripFloor)->ArgNames({"sleep", "count"})->Args({0, 1})->Args({1, 1})->Args({1, 30})->UseRealTime()->MinTime(1.0);

BENCHMARK(Block)
    ->ArgNames({"standin", "count", "shared"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 30, 0})
    ->Args({1, 30, 0})
    ->Args({1, 30, 1})
    ->UseRealTime()
    ->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
