// Windows plug-ins in the Windows server: faults and hangs end as they do in the Linux server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "effect/test_support.h"
#include "oop/oop_support.h"
#include "platform/text.h"

using namespace zuvst::vst2;

namespace {

std::u16string WindowsTestPlugin()
{
    return zuvst::platform::Utf8ToWideString((std::string(ZT_PLUGIN_DIR) + "/zt_plugin.dll").c_str());
}

bool WindowsBuildMissing() { return access((std::string(ZT_PLUGIN_DIR) + "/zt_plugin.dll").c_str(), F_OK) != 0; }

} // namespace

// The guard takes what it can catch (the status of a guarded call, the server serving on); what ends the
// Windows process (abort(), a C++ exception no handler takes) is the server's end, reported as for any server.
TEST(WindowsServer, FaultsEndAsInTheLinuxServer)
{
    if (WindowsBuildMissing()) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    const struct Case {
        ZtFault fault;
        const char* name;
        HRESULT status; // of GetParameter and SetParameter with the fault in them
        bool serverEnds;
    } cases[] = {
        {ZT_FAULT_NULL_DEREF, "access violation", ZU_E_EXCEPTION, false},
        {ZT_FAULT_ILLEGAL, "illegal instruction", ZU_E_EXCEPTION, false},
        {ZT_FAULT_INT_DIV, "integer division by zero", ZU_E_EXCEPTION, false},
        {ZT_FAULT_FLOAT_DIV, "float division with traps", ZU_E_EXCEPTION, false},
        {ZT_FAULT_STACK_OVERFLOW, "stack overflow", ZU_E_EXCEPTION, false},
        {ZT_FAULT_ABORT, "abort()", RPC_E_DISCONNECTED, true},
    };
    TestPlugin plugin; // the control block the server's copy shares (ZT_CONTROL_FILE)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFactory server(ForFile {WindowsTestPlugin()});
        ASSERT_EQ(server.status, S_OK);
        IZuVstEffect* effect = server.Create(WindowsTestPlugin());
        ASSERT_NE(effect, nullptr);
        plugin->faultKind = c.fault;
        plugin->faultWhere = ZT_AT_GETPARAM;
        float value = 0.7f;
        EXPECT_EQ(effect->GetParameter(0, &value), c.status);
        if (!c.serverEnds) {
            // A stack is overflowed once per server (the thread's guard page is used up).
            if (c.fault != ZT_FAULT_STACK_OVERFLOW) {
                plugin->faultWhere = ZT_AT_SETPARAM;
                EXPECT_EQ(effect->SetParameter(0, 0.3f), c.status);
            }
            plugin->faultKind = ZT_FAULT_NONE;
            EXPECT_EQ(effect->SetParameter(1, 0.25f), S_OK);
            EXPECT_EQ(effect->GetParameter(1, &value), S_OK);
            EXPECT_EQ(value, 0.25f);
        } else {
            EXPECT_TRUE(ProcessGone(server.pid, 3000));
        }
        plugin->faultKind = ZT_FAULT_NONE;
        effect->Release();
    }
}

// A block that hangs in a Windows plug-in ends at the call's limit, and its server with it.
TEST(WindowsServer, AHangEndsAtItsLimit)
{
    if (WindowsBuildMissing()) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    TestPlugin plugin;
    ServerFactory server(ForFile {WindowsTestPlugin()});
    ASSERT_EQ(server.status, S_OK);
    IZuVstEffect* effect = server.Create(WindowsTestPlugin());
    ASSERT_NE(effect, nullptr);
    std::vector<float> in(256, 0.25f), out(256);
    ASSERT_EQ(effect->Process(in.data(), 2, out.data(), 2, 128, 4), S_OK);
    plugin->faultKind = ZT_FAULT_HANG;
    plugin->faultWhere = ZT_AT_PROCESS;
    ASSERT_EQ(SetCallTimeLimit(500), S_OK);
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = effect->Process(in.data(), 2, out.data(), 2, 128, 4);
    SetCallTimeLimit(ZUVST_NO_TIME_LIMIT);
    EXPECT_EQ(hr, RPC_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(ProcessGone(server.pid, 3000));
    plugin->hangRelease.store(1);
    plugin->faultKind = ZT_FAULT_NONE;
    effect->Release();
}

// Debian's MVerb built for Windows from its source (scripts/mverb-dll) in the Windows server, against Debian's
// Linux build in this process: the same DSP from two compilers, so the same output within float rounding.
TEST(WindowsServer, MVerbForWindowsSoundsAsMVerbForLinux)
{
    const std::string dll = std::string(ZUVST_BIN_DIR) + "/../windows-plugins/MVerb-vst.dll";
    if (access(dll.c_str(), F_OK) != 0) GTEST_SKIP() << dll << " was not built (run scripts/mverb-dll)";
    if (WindowsBuildMissing()) GTEST_SKIP() << "this build has no Windows server";
    IZuVstEffectFactory* local = nullptr;
    ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&local)), S_OK);
    IZuVstEffect* onLinux = nullptr;
    local->CreateEffect(u"/usr/lib/vst/MVerb-vst.so", 0, IID_IZuVstEffect, reinterpret_cast<void**>(&onLinux));
    local->Release();
    ASSERT_NE(onLinux, nullptr);
    const std::u16string wide = zuvst::platform::Utf8ToWideString(dll.c_str());
    ServerFactory server(ForFile {wide});
    IZuVstEffect* onWindows = server.Create(wide);
    ASSERT_NE(onWindows, nullptr);
    constexpr int32_t kFrames = 256;
    for (IZuVstEffect* e : {onLinux, onWindows}) {
        e->SetSampleRate(48000.0);
        e->SetBlockSize(kFrames);
        e->SetSampleType(ZUSAMPLETYPE_FLOAT32);
        e->Start(FALSE);
    }
    std::vector<float> in(2 * kFrames), outLinux(in.size()), outWindows(in.size());
    float worst = 0, loudest = 0;
    for (int block = 0; block < 100; ++block) {
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = 0.5f * std::sin(0.013f * float(block * kFrames * 2 + int(i))) * (block < 10 ? 1.0f : 0.0f);
        ASSERT_EQ(onLinux->Process(in.data(), 2, outLinux.data(), 2, kFrames, 4), S_OK);
        ASSERT_EQ(onWindows->Process(in.data(), 2, outWindows.data(), 2, kFrames, 4), S_OK);
        for (size_t i = 0; i < in.size(); ++i) {
            worst = std::max(worst, std::fabs(outLinux[i] - outWindows[i]));
            loudest = std::max(loudest, std::fabs(outLinux[i]));
        }
    }
    EXPECT_GT(loudest, 0.01f); // the reverb did sound
    EXPECT_LT(worst, 1e-5f) << "loudest " << loudest;
    onLinux->Release();
    onWindows->Release();
}

// A probe that hangs in a Windows plug-in is given up at its limit (the abort reaches a thread Wine made), and
// the server goes on; CreateVstEffect puts a Windows plug-in in a Windows server of its own.
TEST(WindowsServer, AHungProbeIsGivenUpAndTheLauncherChoosesTheServer)
{
    if (WindowsBuildMissing()) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    TestPlugin plugin;
    ServerFactory server(ForFile {WindowsTestPlugin()});
    ASSERT_EQ(server.status, S_OK);
    const auto probe = [&](uint32_t limit) {
        WCHAR name[64] = {}, vendor[64] = {}, product[64] = {};
        ZUVSTEFFECTINFO info {};
        return server->ProbeEffect(WindowsTestPlugin().c_str(), 0, name, vendor, product, &info, limit);
    };
    plugin->faultKind = ZT_FAULT_HANG;
    plugin->faultWhere = ZT_AT_ENTRY;
    EXPECT_EQ(probe(300), ZU_HR(0x8004E00C));
    plugin->hangRelease.store(1);
    plugin->faultKind = ZT_FAULT_NONE;
    EXPECT_EQ(probe(5000), S_OK);

    IZuVstEffect* effect = nullptr;
    ASSERT_EQ(CreateVstEffect(WindowsTestPlugin().c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect)),
              S_OK);
    WCHAR name[64] = {};
    EXPECT_EQ(effect->GetEffectName(name, 64), S_OK);
    EXPECT_EQ(zuvst::platform::WideToUtf8String(name), "Zt Test Effect");
    effect->Release();
}
