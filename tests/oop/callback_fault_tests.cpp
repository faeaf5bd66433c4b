// Callbacks from the server's plug-ins into the host, and servers that a plug-in takes down.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "oop/oop_support.h"

using namespace zuvst::vst2;

namespace {

// Copies each request into the shared control block's callback table from slot 0 upward, giving
// every one the same trigger in `when`, then sets numCallbacks to the count. The plug-in then
// fires them in list order when that trigger arrives. The requests are taken by value, so the
// caller's list is not changed.
void Script(TestPlugin& plugin, int32_t when, std::initializer_list<ZtCallbackRequest> requests)
{
    int n = 0;
    for (ZtCallbackRequest r : requests) {
        r.when = when;
        plugin->callbacks[n++] = r;
    }
    plugin->numCallbacks = n;
}

// Only opcode and arguments are set here. `when` is left for Script to fill in, so one list can be
// scheduled at any trigger.
ZtCallbackRequest Request(int32_t opcode, int32_t index = 0, int64_t value = 0, float opt = 0.0f)
{
    ZtCallbackRequest r;
    r.opcode = opcode;
    r.index = index;
    r.value = value;
    r.opt = opt;
    return r;
}

// The names of the calls the master recorded, in arrival order. Tests compare this with an
// expected sequence.
std::vector<std::string> Names(RecordingMaster& master)
{
    std::vector<std::string> names;
    for (const auto& c : master.Snapshot()) names.push_back(c.name);
    return names;
}

} // namespace

TEST(Callbacks, FromInsideDispatcherCallsReachTheHostsMaster)
{
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    RecordingMaster master;
    master.tempo = 1400000;
    ASSERT_EQ(effect->SetMaster(&master), S_OK);
    Script(plugin, effSetProgram,
           {Request(audioMasterAutomate, 3, 0, 0.75f), Request(audioMasterBeginEdit, 3), Request(audioMasterEndEdit, 3),
            Request(audioMasterUpdateDisplay), Request(audioMasterTempoAt, 0, 4410)});
    // The host answers an automation by reading the parameter back: a call into the server inside the
    // server's call into the host.
    float readBack = -1;
    HRESULT readStatus = E_FAIL;
    // Re-enters the effect from inside the master's Automate. If the server blocked its incoming
    // calls while waiting on the host, this would deadlock instead of setting readStatus.
    master.onAutomate = [&](int32_t index, float) { readStatus = effect->GetParameter(index, &readBack); };
    // Gives parameter 3 a known value before the scripted Automate arrives, so the read-back
    // inside the callback has 0.75 to return.
    effect->SetParameter(3, 0.75f);
    EXPECT_EQ(effect->SetProgram(1), S_OK);
    // The order must match the scripted order exactly. Callbacks made inside one dispatcher call
    // arrive one after another.
    EXPECT_EQ(Names(master),
              (std::vector<std::string> {"Automate", "BeginEdit", "EndEdit", "UpdateDisplay", "TempoAt"}));
    const auto calls = master.Snapshot();
    EXPECT_EQ(calls[0].a, 3);
    EXPECT_EQ(calls[0].value, 0.75f);
    EXPECT_EQ(calls[4].a, 4410);
    EXPECT_EQ(readStatus, S_OK);
    EXPECT_EQ(readBack, 0.75f);
    // The plug-in got the master's tempo through the server.
    bool sawTempo = false;
    // Each TempoAt entry overwrites sawTempo, so the last such entry in the plug-in's log decides
    // the outcome.
    for (const ZtLogEntry& e : plugin.Entries(ZT_CALLBACK))
        if (e.opcode == audioMasterTempoAt) sawTempo = e.result == 1400000;
    EXPECT_TRUE(sawTempo);
    effect->Release();
    EXPECT_GE(master.refs.load(), 1); // the server gave back what it held
}

TEST(Callbacks, TimeInformationFromInsideProcess)
{
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    RecordingMaster master;
    master.time = ZUVSTTIMEINFO {4096.0, 3, 4, 133.0, 8.5, 8.0, 0, 0, ZUVSTTIME_TEMPO_VALID | ZUVSTTIME_PLAYING, 0};
    effect->SetMaster(&master);
    effect->SetSampleRate(48000.0);
    // The plug-in asks for the time during Process, with kVstTempoValid as the value of its
    // request.
    Script(plugin, ZT_AT_PROCESS, {Request(audioMasterGetTime, 0, kVstTempoValid)});
    std::vector<float> in(128, 0.25f), out(128);
    // 64 frames, 2 channels in and out, 4 bytes per sample. The 128 floats of each buffer are
    // exactly 2 × 64.
    EXPECT_EQ(effect->Process(in.data(), 2, out.data(), 2, 64, 4), S_OK);
    EXPECT_EQ(Names(master), std::vector<std::string> {"GetTime"});
    ASSERT_TRUE(plugin->lastTimeValid);
    EXPECT_EQ(plugin->lastTime.samplePos, 4096.0);
    // The plug-in sees 48000, the rate given to the effect, alongside the master's position and
    // tempo.
    EXPECT_EQ(plugin->lastTime.sampleRate, 48000.0);
    EXPECT_EQ(plugin->lastTime.tempo, 133.0);
    effect->Release();
}

TEST(Callbacks, FromAThreadOfThePluginsOwn)
{
    TestPlugin plugin;
    ServerFactory server;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    RecordingMaster master;
    effect->SetMaster(&master);
    float readBack = -1;
    master.onAutomate = [&](int32_t index, float) { effect->GetParameter(index, &readBack); };
    effect->SetParameter(2, 0.5f);
    // Makes the plug-in fire the scripted requests from a thread of its own, so they can arrive
    // after SetProgram has already returned.
    plugin->callbacksOnThread = 1;
    Script(plugin, effSetProgram, {Request(audioMasterAutomate, 2, 0, 0.5f), Request(audioMasterBeginEdit, 2)});
    EXPECT_EQ(effect->SetProgram(1), S_OK);
    // Names() is only read once the last scripted call has arrived. Without this wait the snapshot
    // could be incomplete.
    EXPECT_TRUE(master.WaitFor("BeginEdit"));
    EXPECT_EQ(Names(master), (std::vector<std::string> {"Automate", "BeginEdit"}));
    EXPECT_EQ(readBack, 0.5f);
    // Empties the script in the shared control block before the effect is released.
    plugin->numCallbacks = 0;
    effect->Release();
}

// A server that a plug-in takes down answers every waiting and later call at once, and the next factory
// comes from a fresh server.
TEST(Faults, ServerThatDiesMidCallGivesDisconnectedAtOnce)
{
    // Each row gives the fault to inject, where it fires (a dispatcher opcode or ZT_AT_PROCESS)
    // and the end the crash record must report. `code` is an exit status for exited servers and a
    // signal number for killed ones.
    const struct {
        const char* name;
        int32_t kind;
        int32_t where;
        int32_t state;
        int32_t code;
    } rows[] = {
        {"_exit in a dispatcher call", ZT_FAULT_EXIT, effGetVendorString, ZUVST_SERVER_EXITED, 3},
        {"SIGKILL inside Process", ZT_FAULT_KILL, ZT_AT_PROCESS, ZUVST_SERVER_KILLED, SIGKILL},
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer's runtime reports the overflow and ends the process itself.
        {"stack overflow on an unguarded thread", ZT_FAULT_THREAD_OVERFLOW, effGetVendorString, ZUVST_SERVER_EXITED, 1},
#else
        {"stack overflow on an unguarded thread", ZT_FAULT_THREAD_OVERFLOW, effGetVendorString, ZUVST_SERVER_KILLED,
         SIGSEGV},
#endif
        {"kill -9 from outside during a hang", ZT_FAULT_SLEEP, effGetVendorString, ZUVST_SERVER_KILLED, SIGKILL},
        // The plug-in's child holds the server's sockets: the host still sees the server go at once, and the
        // child ends with it.
        {"SIGKILL after a fork in a dispatcher call", ZT_FAULT_FORK_KILL, effGetVendorString, ZUVST_SERVER_KILLED,
         SIGKILL},
        {"SIGKILL after a fork inside Process", ZT_FAULT_FORK_KILL, ZT_AT_PROCESS, ZUVST_SERVER_KILLED, SIGKILL},
    };
    // Every row gets its own plug-in state, server and effect. A dead server from one row cannot
    // answer for the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TestPlugin plugin;
        ServerFactory server;
        IZuVstEffect* effect = server.Create(plugin.path);
        ASSERT_NE(effect, nullptr);
        plugin->faultKind = row.kind;
        plugin->faultWhere = row.where;
        std::thread killer;
        // For the hang row, a helper thread polls every 1 ms until the plug-in reports it is
        // hanging. It then kills the server from outside with SIGKILL.
        if (row.kind == ZT_FAULT_SLEEP)
            killer = std::thread([&] {
                while (!plugin->hanging.load()) usleep(1000);
                kill(pid_t(server.pid), SIGKILL);
            });
        const auto start = std::chrono::steady_clock::now();
        HRESULT hr;
        // The row's fault site decides which call triggers the fault: Process for ZT_AT_PROCESS,
        // GetVendorString for the dispatcher rows.
        if (row.where == ZT_AT_PROCESS) {
            std::vector<float> in(128), out(128);
            hr = effect->Process(in.data(), 2, out.data(), 2, 64, 4);
        } else {
            WCHAR text[64];
            hr = effect->GetVendorString(text, 64);
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (killer.joinable()) killer.join();
        EXPECT_EQ(hr, RPC_E_DISCONNECTED);
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        ZUVSTEFFECTINFO info;
        // A call made after the failure on the same proxy must also fail with RPC_E_DISCONNECTED.
        EXPECT_EQ(effect->GetInfo(&info), RPC_E_DISCONNECTED);
        // ProcessGone also counts a zombie as gone, so this does not depend on the server's parent
        // having reaped it.
        EXPECT_TRUE(ProcessGone(server.pid, 2000));
        // Fork rows record the child's pid in the shared block. The child must end too, even
        // though it held the server's sockets.
        if (row.kind == ZT_FAULT_FORK_KILL) {
            ASSERT_GT(plugin->forkedPid.load(), 0);
            EXPECT_TRUE(ProcessGone(uint32_t(plugin->forkedPid.load()), 2000));
        }
        // Polls until the crash record leaves the running state. It must name this server's pid
        // with the row's state and code.
        const ZUVSTSERVEREND end = WaitForServerEnd(2000);
        EXPECT_EQ(end.pid, server.pid);
        EXPECT_EQ(end.state, row.state);
        EXPECT_EQ(end.code, row.code);
        effect->Release();
        // Resets the shared block's fault fields before the next row or test loads the plug-in
        // again.
        plugin->faultKind = ZT_FAULT_NONE;
        plugin->hangRelease.store(1);

        // The launcher still names the dead server; its next connection finds nobody and starts afresh.
        ServerFactory next;
        ASSERT_EQ(next.status, S_OK);
        // A different pid shows that the launcher started a new server instead of reusing the dead
        // one.
        EXPECT_NE(next.pid, server.pid);
        IZuVstEffect* again = next.Create(plugin.path);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->GetInfo(&info), S_OK);
        again->Release();
    }
}
