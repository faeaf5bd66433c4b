// The audio path across processes: one server thread per host thread serving every effect that thread drives,
// the host's time limit inside a block, and the real-time policy that follows the host's thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "oop/oop_support.h"
#include "zuvst/launcher.h"

using namespace zuvst::vst2;

namespace {

IZuVstEffect* InProcess(const std::u16string& path)
{
    IZuVstEffectFactory* factory = nullptr;
    if (FAILED(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)))) return nullptr;
    IZuVstEffect* effect = nullptr;
    factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    factory->Release();
    return effect;
}

struct ThreadInfo {
    int policy = 0, priority = 0;
};

// Every thread of a process with its scheduling policy and real-time priority.
std::vector<ThreadInfo> Threads(uint32_t pid)
{
    std::vector<ThreadInfo> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        if (fields.size() < 39) continue;
        out.push_back(ThreadInfo {std::atoi(fields[38].c_str()), std::atoi(fields[37].c_str())});
    }
    closedir(d);
    return out;
}

bool HasThread(uint32_t pid, int policy, int priority)
{
    for (const ThreadInfo& t : Threads(pid))
        if (t.policy == policy && t.priority == priority) return true;
    return false;
}

// A chain of effects of the gain plug-in, each with its own gain, in and out of process.
struct Chain {
    Chain(ServerFactory& server, const std::u16string& path, int count, int first)
    {
        for (int i = 0; i < count; ++i) {
            IZuVstEffect* pair[2] = {InProcess(path), server.Create(path)};
            for (IZuVstEffect* e : pair) {
                if (!e) continue;
                e->SetParameter(0, 0.05f * float(first + i + 1));
                e->SetSampleType(ZUSAMPLETYPE_FLOAT32);
            }
            local.push_back(pair[0]);
            remote.push_back(pair[1]);
        }
    }
    ~Chain()
    {
        for (auto* e : local)
            if (e) e->Release();
        for (auto* e : remote)
            if (e) e->Release();
    }
    bool Made() const
    {
        for (size_t i = 0; i < local.size(); ++i)
            if (!local[i] || !remote[i]) return false;
        return true;
    }
    // Blocks of changing sizes through every effect in turn; false at the first difference.
    ::testing::AssertionResult Run(int rounds, uint32_t seed)
    {
        for (int round = 0; round < rounds; ++round) {
            const int32_t frames = int32_t(1 + (seed + uint32_t(round) * 97u) % 700u);
            std::vector<float> in(size_t(frames) * 2);
            for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.001f * float(i + seed + round));
            for (size_t e = 0; e < local.size(); ++e) {
                std::vector<float> a(in.size(), 7.0f), b(in.size(), 9.0f);
                const HRESULT ha = local[e]->Process(in.data(), 2, a.data(), 2, frames, 4);
                const HRESULT hb = remote[e]->Process(in.data(), 2, b.data(), 2, frames, 4);
                if (ha != S_OK || hb != S_OK)
                    return ::testing::AssertionFailure()
                           << "round " << round << " effect " << e << ": " << std::hex << ha << " " << hb;
                if (a != b) return ::testing::AssertionFailure() << "round " << round << " effect " << e << " differs";
            }
        }
        return ::testing::AssertionSuccess();
    }
    std::vector<IZuVstEffect*> local, remote;
};

} // namespace

// A host thread's effects are served by one server thread, whatever their number; each host thread has its own.
TEST(AudioLanes, OneServerThreadPerHostThreadForAllItsEffects)
{
    TestPlugin plugin;
    ServerFactory server;
    ASSERT_EQ(server.status, S_OK);
    Chain mine(server, plugin.path, 6, 0);
    ASSERT_TRUE(mine.Made());
    const size_t before = Threads(server.pid).size();
    EXPECT_TRUE(mine.Run(40, 1));
    EXPECT_EQ(Threads(server.pid).size(), before + 1); // one lane thread for six effects

    // Two more host threads, each with effects of its own, at the same time as this one.
    Chain a(server, plugin.path, 3, 6), b(server, plugin.path, 3, 9);
    ASSERT_TRUE(a.Made() && b.Made());
    ::testing::AssertionResult ra = ::testing::AssertionSuccess(), rb = ra;
    std::thread ta([&] { ra = a.Run(60, 2); }), tb([&] { rb = b.Run(60, 3); });
    EXPECT_TRUE(mine.Run(60, 4));
    ta.join();
    tb.join();
    EXPECT_TRUE(ra);
    EXPECT_TRUE(rb);
    // The lanes of the threads that ended go with them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Threads(server.pid).size() > before + 1 && std::chrono::steady_clock::now() < deadline) usleep(10000);
    EXPECT_EQ(Threads(server.pid).size(), before + 1);
    // An effect driven by another thread than before moves to that thread's lane.
    std::thread tc([&] { ra = mine.Run(5, 5); });
    tc.join();
    EXPECT_TRUE(ra);
}

// A block that does not come back within the calling thread's limit gives RPC_E_TIMEOUT; the session is given
// up (its server ended), and later calls fail at once.
TEST(AudioLanes, BlockPastTheCallLimitGivesUpTheSession)
{
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    std::vector<float> in(256, 0.25f), out(256);
    ASSERT_EQ(effect->Process(in.data(), 2, out.data(), 2, 128, 4), S_OK);
    plugin->faultKind = ZT_FAULT_SLEEP;
    plugin->faultWhere = ZT_AT_PROCESS;
    ASSERT_EQ(SetCallTimeLimit(300), S_OK);
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = effect->Process(in.data(), 2, out.data(), 2, 128, 4);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    SetCallTimeLimit(0xFFFFFFFFu);
    EXPECT_EQ(hr, RPC_E_TIMEOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(effect->Process(in.data(), 2, out.data(), 2, 128, 4), RPC_E_DISCONNECTED);
    EXPECT_TRUE(ProcessGone(server.pid, 3000)); // its server was ended with it
    plugin->hangRelease.store(1);
    plugin->faultKind = ZT_FAULT_NONE;
    effect->Release();
}

// A fault in the plug-in's block crosses as ZU_E_EXCEPTION with the output as it stands (what the plug-in
// wrote, then the copied input), as in process; the session stays and the next block is whole again.
TEST(AudioLanes, FaultInABlockComesBackWithItsOutput)
{
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    std::vector<float> in(128, 0.5f), out(128, -1.0f);
    ASSERT_EQ(effect->SetParameter(0, 0.25f), S_OK); // a gain of 0.5
    plugin->faultKind = ZT_FAULT_NULL_DEREF;
    plugin->faultWhere = ZT_AT_PROCESS;
    ASSERT_EQ(effect->Process(in.data(), 2, out.data(), 2, 64, 4), ZU_E_EXCEPTION);
    for (int f = 0; f < 64; ++f) ASSERT_EQ(out[size_t(2 * f)], f < 32 ? 0.25f : 0.5f) << f;
    plugin->faultKind = ZT_FAULT_NONE;
    EXPECT_EQ(effect->Process(in.data(), 2, out.data(), 2, 64, 4), S_OK);
    EXPECT_EQ(out[127], 0.25f);
    effect->Release();
}

// A host thread that leaves in the middle of a block (cancelled, or ended by pthread_exit in a signal handler)
// does not wedge its effect: once the plug-in is done with that block, blocks from other threads go through.
TEST(AudioLanes, AHostThreadThatLeavesMidBlockLeavesTheEffectUsable)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports as signal-unsafe every destructor of a thread unwound from a "
                    "signal handler, which is how this test ends its threads";
#endif
    const struct {
        const char* name;
        bool cancel; // else pthread_exit from a signal handler
    } rows[] = {{"cancelled", true}, {"pthread_exit from a signal handler", false}};
    struct sigaction leave {
    }, old {};
    leave.sa_handler = [](int) { pthread_exit(nullptr); };
    sigaction(SIGUSR2, &leave, &old);
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    static float in[256], out[256];
    std::fill(std::begin(in), std::end(in), 0.25f);
    ASSERT_EQ(effect->Process(in, 2, out, 2, 128, 4), S_OK);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        plugin->faultKind = ZT_FAULT_SLEEP;
        plugin->faultWhere = ZT_AT_PROCESS;
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, nullptr,
                      [](void* e) -> void* {
                          pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
                          static_cast<IZuVstEffect*>(e)->Process(in, 2, out, 2, 128, 4);
                          return nullptr;
                      },
                      effect),
                  0);
        while (!plugin->hanging.load()) usleep(1000);
        usleep(20000); // past its spin: asleep on the lane
        if (row.cancel)
            pthread_cancel(thread);
        else
            pthread_kill(thread, SIGUSR2);
        pthread_join(thread, nullptr);
        plugin->faultKind = ZT_FAULT_NONE;
        plugin->hangRelease.store(1);
        // Refused only while the server is still inside the old block.
        HRESULT hr = E_FAIL;
        for (int i = 0; i < 300 && hr != S_OK; ++i) {
            hr = effect->Process(in, 2, out, 2, 128, 4);
            if (hr != S_OK) usleep(10000);
        }
        EXPECT_EQ(hr, S_OK);
        while (plugin->hanging.load()) usleep(1000);
        plugin->hangRelease.store(0);
    }
    effect->Release();
    sigaction(SIGUSR2, &old, nullptr);
}

// Under SCHED_FIFO or SCHED_RR the server's audio thread takes the host thread's policy and priority, and
// gives it up with it.
TEST(AudioLanes, RealTimePolicyFollowsTheHostThread)
{
    sched_param param {};
    param.sched_priority = 7;
    int oldPolicy = 0;
    sched_param oldParam {};
    pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam);
    // A thread of our own, so that a refusal or a failure leaves the test runner's thread as it was.
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    bool allowed = false;
    std::thread t([&] {
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
        if (!allowed) return;
        std::vector<float> in(256, 0.25f), out(256);
        EXPECT_EQ(effect->Process(in.data(), 2, out.data(), 2, 128, 4), S_OK);
        EXPECT_TRUE(HasThread(server.pid, SCHED_RR, 7));
        sched_param none {};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
        usleep(150000); // the host looks at its policy ten times a second
        EXPECT_EQ(effect->Process(in.data(), 2, out.data(), 2, 128, 4), S_OK);
        EXPECT_FALSE(HasThread(server.pid, SCHED_RR, 7));
    });
    t.join();
    effect->Release();
    if (!allowed) GTEST_SKIP() << "this user may not use real-time scheduling";
}

// The first block of each new host thread makes the server's lane take a reference to the effect on the
// lane's own thread, while another host thread's calls take and drop theirs on the apartment thread. The
// effect's count stays right: the effect lives until the last release, and the server then ends with 0
// (a sanitized server that saw a data race ends otherwise).
TEST(AudioLanes, FirstBlocksOfNewThreadsBesideCallsKeepTheEffectsCount)
{
    TestPlugin plugin;
    uint32_t pid = 0;
    {
        ServerFactory server;
        ASSERT_EQ(server.status, S_OK);
        pid = server.pid;
        IZuVstEffect* effect = server.Create(plugin.path);
        ASSERT_NE(effect, nullptr);
        ASSERT_EQ(effect->SetSampleType(ZUSAMPLETYPE_FLOAT32), S_OK);
        std::atomic<bool> done {false};
        std::atomic<int> failed {0};
        std::thread calls([&] {
            float value = 0;
            while (!done.load())
                if (FAILED(effect->GetParameter(0, &value))) failed.fetch_add(1);
        });
        for (int i = 0; i < 40; ++i) {
            std::thread block([&] {
                std::vector<float> in(256, 0.25f), out(256);
                if (FAILED(effect->Process(in.data(), 2, out.data(), 2, 128, 4))) failed.fetch_add(1);
            });
            block.join();
        }
        done.store(true);
        calls.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(effect->Release(), 0u);
    }
    ASSERT_TRUE(ProcessGone(pid, 5000));
    const ZUVSTSERVEREND end = WaitForServerEnd(2000);
    EXPECT_EQ(end.pid, pid);
    EXPECT_EQ(end.state, ZUVST_SERVER_EXITED);
    EXPECT_EQ(end.code, 0);
}
