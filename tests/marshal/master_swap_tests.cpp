// The effect's master swapped while a plug-in thread calls back through it: every call reaches a master
// that is still alive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "effect/test_support.h"
#include "oop/oop_support.h"
#include "platform/ipc.h"

namespace {

std::atomic<int> g_usedAfterRelease {0};
std::atomic<int> g_reached {0};

class CountedMaster final : public IZuVstMaster {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!(riid == IID_IUnknown || riid == IID_IZuVstMaster)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IZuVstMaster*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0) {
            m_alive = false;
            delete this;
        }
        return left;
    }
    HRESULT Automate(int32_t, float) override { return Use(); }
    HRESULT Idle() override { return Use(); }
    HRESULT UpdateDisplay() override { return Use(); }
    HRESULT GetTime(ZUVSTTIMEINFO*) override { return Use(); }
    HRESULT TempoAt(int32_t, int32_t*) override { return Use(); }
    HRESULT SizeWindow(int32_t, int32_t) override { return Use(); }
    HRESULT BeginEdit(int32_t) override { return Use(); }
    HRESULT EndEdit(int32_t) override { return Use(); }

private:
    HRESULT Use()
    {
        if (!m_alive || m_refs.load() == 0) ++g_usedAfterRelease; // under ASan the call itself is the report
        ++g_reached;
        return S_OK;
    }
    std::atomic<ULONG> m_refs {1};
    std::atomic<bool> m_alive {true};
};

TEST(MasterSwap, APlugInThreadNeverReachesAReleasedMaster)
{
    TestPlugin plugin;
    EffectHolder holder(plugin.path);
    ASSERT_EQ(holder.status, S_OK);
    std::atomic<bool> done {false};
    std::thread swapper([&] {
        while (!done.load()) {
            auto* master = new CountedMaster;
            holder.effect->SetMaster(master);
            master->Release(); // the effect holds the only reference now
        }
    });
    for (int i = 0; i < 500; ++i) plugin.CallFromThread(zuvst::vst2::audioMasterBeginEdit, 0, 0, nullptr, 0.0f);
    done.store(true);
    swapper.join();
    holder.effect->SetMaster(nullptr);
    EXPECT_EQ(g_usedAfterRelease.load(), 0);
    EXPECT_GT(g_reached.load(), 0);
}

} // namespace

namespace {

// The same in a server: the plug-in's own threads call the master's proxy there while the host swaps masters.
TEST(MasterSwap, AcrossProcessesTheServerLivesOn)
{
    TestPlugin plugin;
    ServerFactory server;
    ASSERT_EQ(server.status, S_OK);
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    plugin->callbacksOnThread = 1;
    plugin->callbacks[0] = ZtCallbackRequest {};
    plugin->callbacks[0].when = zuvst::vst2::effSetProgram;
    plugin->callbacks[0].opcode = zuvst::vst2::audioMasterBeginEdit;
    plugin->numCallbacks = 1;
    const int before = g_reached.load();
    for (int i = 0; i < 200; ++i) {
        auto* master = new CountedMaster;
        EXPECT_EQ(effect->SetMaster(master), S_OK);
        master->Release(); // the server's reference keeps it now
        EXPECT_TRUE(SUCCEEDED(effect->SetProgram(i % 2)));
    }
    plugin->numCallbacks = 0;
    usleep(200000); // the plug-in's last threads finish their calls
    ZUVSTEFFECTINFO info {};
    EXPECT_EQ(effect->GetInfo(&info), S_OK);
    EXPECT_TRUE(zuvst::platform::ProcessAlive(server.pid));
    EXPECT_GT(g_reached.load(), before);
    EXPECT_EQ(g_usedAfterRelease.load(), 0);
    EXPECT_EQ(effect->SetMaster(nullptr), S_FALSE);
    effect->Release();
}

} // namespace
