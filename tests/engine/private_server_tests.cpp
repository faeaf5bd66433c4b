// Private servers: several started at once on several threads, one lost without the others noticing,
// and the end of each read by its process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zuvst/launcher.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.h"
#include "plugins/test_plugin_control.h"
#include "zuvstps/channel.h"
#include "zuvstwrap/server_start.h"

namespace {

const std::u16string kGain = [] {
    const std::string p = std::string(ZT_PLUGIN_DIR) + "/zt_plugin.so";
    return std::u16string(p.begin(), p.end());
}();

struct Private {
    IZuVstEffectFactory* factory = nullptr;
    IZuVstEffect* effect = nullptr;
    uint32_t pid = 0;
    HRESULT status = E_FAIL;

    void Start()
    {
        status = StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), u"Tests", u"Private",
                                    &pid);
        if (FAILED(status)) return;
        status = factory->CreateEffect(kGain.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
        if (FAILED(status)) return;
        effect->SetSampleRate(48000.0);
        effect->SetBlockSize(256);
        status = effect->Start(FALSE);
    }
    // A fresh effect in the same server.
    void Start2()
    {
        status = factory->CreateEffect(kGain.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
        if (FAILED(status)) return;
        effect->SetSampleRate(48000.0);
        effect->SetBlockSize(256);
        status = effect->Start(FALSE);
    }
    // One block of interleaved stereo float: the gain plug-in passes it unchanged.
    HRESULT Block(float first, float second, float* outFirst = nullptr)
    {
        std::vector<float> in(2 * 256, 0.25f), out(2 * 256, 0.0f);
        in[0] = first;
        in[2] = second;
        const HRESULT hr = effect->Process(in.data(), 2, out.data(), 2, 256, 4);
        if (outFirst) *outFirst = out[0];
        if (SUCCEEDED(hr) && out[4] != 0.25f) return E_FAIL;
        return hr;
    }
    ~Private()
    {
        if (effect) effect->Release();
        if (factory) ReleasePrivateServer(pid, factory);
    }
};

bool Gone(uint32_t pid, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        ZUVSTSERVEREND end {};
        GetServerEnd(pid, &end);
        if (end.state != ZUVST_SERVER_RUNNING && ::kill(pid_t(pid), 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The socket file of a server is gone within ms.
bool SocketGone(uint32_t pid, int ms)
{
    const std::string path = zuvst::platform::RendezvousPath(zuvst::ps::GuidText(zuvst::ServerClassId(pid)));
    struct stat st {};
    for (int i = 0; i <= ms / 10; ++i) {
        if (::lstat(path.c_str(), &st) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Four threads start at once; then one server is lost to a crash, one is ended from outside while its
// plug-in hangs, and the other two keep working; each end is read by its own process id.
TEST(PrivateServer, ConcurrentStartsAndIsolatedLosses)
{
    constexpr int kServers = 4;
    std::vector<Private> servers(kServers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) threads.emplace_back([&servers, i] { servers[i].Start(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kServers; ++i) {
        ASSERT_EQ(servers[i].status, S_OK) << i;
        ASSERT_NE(servers[i].pid, 0u);
        for (int j = 0; j < i; ++j) EXPECT_NE(servers[i].pid, servers[j].pid);
        float first = 0;
        EXPECT_EQ(servers[i].Block(0.5f, 0.125f, &first), S_OK);
        EXPECT_EQ(first, 0.5f);
    }

    // Server 0: the plug-in kills its process.
    EXPECT_EQ(servers[0].Block(kZtTriggerMark, kZtTriggerKill), RPC_E_DISCONNECTED);
    // Server 1: the plug-in hangs; ending the server from another thread makes the waiting call return.
    std::atomic<HRESULT> hung {S_OK};
    std::thread waiter([&] { hung = servers[1].Block(kZtTriggerMark, kZtTriggerHang); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(EndPrivateServer(servers[1].pid), S_OK);
    EXPECT_TRUE(SocketGone(servers[1].pid, 0)); // removed by the end itself
    waiter.join();
    EXPECT_EQ(hung.load(), RPC_E_DISCONNECTED);
    // The crashed one's socket goes as its end is seen, not at the next start.
    EXPECT_TRUE(SocketGone(servers[0].pid, 2000));

    ZUVSTSERVEREND end {};
    ASSERT_TRUE(Gone(servers[0].pid, 5000));
    EXPECT_EQ(GetServerEnd(servers[0].pid, &end), S_OK);
    EXPECT_EQ(end.pid, servers[0].pid);
    EXPECT_EQ(end.state, ZUVST_SERVER_KILLED);
    EXPECT_EQ(end.code, SIGKILL);
    EXPECT_EQ(GetServerEnd(servers[1].pid, &end), S_OK); // recorded before EndPrivateServer returned
    EXPECT_EQ(end.state, ZUVST_SERVER_KILLED);
    EXPECT_EQ(end.code, SIGKILL);

    // The others never noticed; a guarded fault in one of them does not lose its server.
    for (int i = 2; i < kServers; ++i) {
        EXPECT_EQ(servers[i].Block(0.5f, 0.125f), S_OK) << i;
        EXPECT_EQ(GetServerEnd(servers[i].pid, &end), S_OK);
        EXPECT_EQ(end.state, ZUVST_SERVER_RUNNING);
    }
    servers[2].Block(kZtTriggerMark, kZtTriggerFault); // Process answers S_OK after a handled fault
    EXPECT_EQ(servers[2].Block(0.5f, 0.125f), S_OK);
    EXPECT_EQ(GetServerEnd(servers[2].pid, &end), S_OK);
    EXPECT_EQ(end.state, ZUVST_SERVER_RUNNING);

    // Released with nothing left in it, a private server ends by itself and its exit is recorded.
    const uint32_t pid3 = servers[3].pid;
    servers[3].effect->Release();
    servers[3].effect = nullptr;
    EXPECT_EQ(ReleasePrivateServer(pid3, servers[3].factory), S_OK);
    servers[3].factory = nullptr;
    ASSERT_TRUE(Gone(pid3, 10000));
    GetServerEnd(pid3, &end);
    EXPECT_EQ(end.state, ZUVST_SERVER_EXITED);

    // The server stays while its owner holds it, also with no effect in it.
    servers[2].effect->Release();
    servers[2].effect = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    servers[2].Start2();
    EXPECT_EQ(servers[2].Block(0.5f, 0.125f), S_OK);
    const uint32_t pid2 = servers[2].pid;
    servers[2].effect->Release();
    servers[2].effect = nullptr;
    EXPECT_EQ(ReleasePrivateServer(pid2, servers[2].factory), S_OK);
    servers[2].factory = nullptr;
    EXPECT_TRUE(Gone(pid2, 10000));

    // Process ids this host never started.
    EXPECT_EQ(GetServerEnd(uint32_t(getpid()), &end), S_FALSE);
    EXPECT_EQ(end.state, ZUVST_SERVER_UNKNOWN);
    EXPECT_EQ(EndPrivateServer(uint32_t(getpid())), E_INVALIDARG);
    EXPECT_EQ(ReleasePrivateServer(12345678, nullptr), E_INVALIDARG);
    EXPECT_EQ(StartPrivateServer(IID_IZuVstEffectFactory, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// Many short-lived private servers started from two threads at once: every start gets its own server.
TEST(PrivateServer, RepeatedStartsOnTwoThreads)
{
    std::atomic<int> ok {0};
    std::vector<uint32_t> pids[2];
    auto run = [&ok, &pids](int t) {
        for (int i = 0; i < 8; ++i) {
            Private p;
            p.Start();
            pids[t].push_back(p.pid);
            if (p.status == S_OK && p.Block(0.5f, 0.5f) == S_OK) ++ok;
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 16);
    // Released, each ends by itself.
    for (const auto& list : pids)
        for (uint32_t pid : list) EXPECT_TRUE(Gone(pid, 10000)) << pid;
}

} // namespace
