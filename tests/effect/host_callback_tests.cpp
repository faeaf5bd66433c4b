/*
 * Calls the host callback the test plug-in received, both with the plug-in's last effect pointer
 * and with null, and checks the wrapper's answers. These cover fixed values, canDo strings, host
 * vendor and product strings, rate, block size and directory, forwarding to a master, idle
 * handling and time-info translation. The fixture loads one effect per test and clears the plug-in
 * log so each test sees only its own opcodes. A RecordingMaster is attached only where a test
 * calls SetMaster; it logs each forwarded call by name and arguments and supplies tempo, time and
 * a status. The last test also triggers callbacks from inside a dispatcher call and from a plug-in
 * thread.
 */
#include <gtest/gtest.h>

#include "effect/test_support.h"
#include "zuvstwrap/zuvsteffect/host_callback.h"

using namespace zuvst;
using namespace zuvst::vst2;

namespace {

struct HostCallbackTest : ::testing::Test {
    TestPlugin plugin;
    RecordingMaster master; // outlives the effect, which releases it
    std::unique_ptr<EffectHolder> fx;
    void SetUp() override
    {
        fx = std::make_unique<EffectHolder>(plugin.path);
        ASSERT_EQ(fx->status, S_OK);
        plugin.ClearLog();
    }
    // Calls the callback the way the plug-in would, passing the effect descriptor the plug-in last
    // received, so the wrapper answers for the loaded effect.
    intptr_t Call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return plugin->host(plugin->lastEffect, opcode, index, value, ptr, opt);
    }
    // Passes a null effect, so only answers that need no effect can differ from 0.
    intptr_t CallUnbound(int32_t opcode, void* ptr = nullptr) { return plugin->host(nullptr, opcode, 0, 0, ptr, 0); }
};

} // namespace

TEST_F(HostCallbackTest, FixedAnswersBoundAndUnbound)
{
    const struct {
        int32_t opcode;
        intptr_t bound, unbound;
    } rows[] = {
        {audioMasterVersion, 2300, 2300},
        {audioMasterGetNumAutomatableParameters, 1024, 1024},
        {audioMasterWillReplaceOrAccumulate, 1, 1},
        {audioMasterUpdateDisplay, 1, 0},               // 1 when bound, even without a master
        {audioMasterCurrentId, 0x5A74506C, 0x5A74506C}, // unbound: the most recent load
        {audioMasterGetSampleRate, 0, 0},
        {audioMasterGetBlockSize, 0, 0},
        {audioMasterGetTime, 0, 0}, // no master
        {4, 0, 0},
        {45, 0, 0},
    };
    // Sets the ID of the most recent load, which is what an unbound audioMasterCurrentId returns.
    g_idLoadingPlugin.store(0x5A74506C);
    for (const auto& r : rows) {
        // The rows given by plain number expect 0 both ways.
        EXPECT_EQ(Call(r.opcode), r.bound) << r.opcode;
        EXPECT_EQ(CallUnbound(r.opcode), r.unbound) << r.opcode;
    }
}

TEST_F(HostCallbackTest, CanDo)
{
    const struct {
        const char* text;
        intptr_t answer;
    } rows[] = {{"shellCategory", 1},    {"sizeWindow", 1},      {"supplyIdle", 1},       {"sendVstTimeInfo", 1},
                {"startStopProcess", 1}, {"sendvsttimeinfo", 0}, {"receiveVstEvents", 0}, {"", 0}};
    for (const auto& r : rows) {
        char text[64];
        // Each string is copied into a writable buffer before its address is passed as the pointer
        // argument.
        std::strcpy(text, r.text);
        EXPECT_EQ(Call(audioMasterCanDo, 0, 0, text), r.answer) << r.text;
        EXPECT_EQ(CallUnbound(audioMasterCanDo, text), r.answer) << r.text;
    }
    // With a null pointer there is no text to match, so the answer is 0.
    EXPECT_EQ(Call(audioMasterCanDo), 0);
}

TEST_F(HostCallbackTest, HostStrings)
{
    // With empty host strings, the vendor query returns 0 and leaves the '#' fill in place.
    SetHostStrings(u"", u"");
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(Call(audioMasterGetVendorString, 0, 0, buffer), 0);
    EXPECT_EQ(buffer[0], '#'); // untouched
    // The 80-unit vendor string is cut to 63 characters plus a terminator to fit the 64-byte
    // buffer. The product is converted to UTF-8, so the ö becomes two bytes.
    SetHostStrings(std::u16string(80, u'v').c_str(), u"Pr\u00F6duct");
    EXPECT_EQ(Call(audioMasterGetVendorString, 0, 0, buffer), 1);
    EXPECT_EQ(std::string(buffer), std::string(63, 'v'));
    EXPECT_EQ(CallUnbound(audioMasterGetProductString, buffer), 1);
    EXPECT_STREQ(buffer, "Pr\xC3\xB6"
                         "duct");
    EXPECT_EQ(Call(audioMasterGetProductString), 0); // null ptr
    SetHostStrings(nullptr, u"");                    // null leaves the vendor alone
    EXPECT_EQ(Call(audioMasterGetVendorString, 0, 0, buffer), 1);
    // The product was just set to empty, so its query returns 0.
    EXPECT_EQ(Call(audioMasterGetProductString, 0, 0, buffer), 0);
    // Host strings are global, so they are restored to empty to keep this test's values out of
    // later tests.
    SetHostStrings(u"", u"");
}

TEST_F(HostCallbackTest, RateBlockSizeAndDirectory)
{
    // The plug-in is told the rate as an integer: 44100.7 is truncated to 44100.
    fx->effect->SetSampleRate(44100.7);
    fx->effect->SetBlockSize(333);
    EXPECT_EQ(Call(audioMasterGetSampleRate), 44100);
    EXPECT_EQ(Call(audioMasterGetBlockSize), 333);
    // The directory comes back as a char pointer carried in the return value, and it must equal
    // PluginFile("zt_plugin").
    const auto* dir = reinterpret_cast<const char*>(Call(audioMasterGetDirectory));
    EXPECT_EQ(std::string(dir), PluginFile("zt_plugin"));
    // An unbound call has no effect whose path it could give, so it returns 0.
    EXPECT_EQ(CallUnbound(audioMasterGetDirectory), 0);
}

TEST_F(HostCallbackTest, ForwardingToTheMaster)
{
    // Without a master nothing is forwarded and nothing breaks.
    EXPECT_EQ(Call(audioMasterAutomate, 1, 0, nullptr, 0.5f), 0);
    EXPECT_EQ(Call(audioMasterTempoAt, 0, 100), 0);
    fx->effect->SetMaster(&master);
    // TempoAt must return the master's value unchanged, here 1200000.
    master.tempo = 1200000;
    Call(audioMasterAutomate, 3, 0, nullptr, 0.25f);
    Call(audioMasterBeginEdit, 4);
    Call(audioMasterEndEdit, 4);
    Call(audioMasterUpdateDisplay);
    EXPECT_EQ(Call(audioMasterTempoAt, 0, 4410), 1200000);
    Call(audioMasterSizeWindow, 640, 480); // editor closed: not forwarded
    fx->effect->EditorOpen(0, nullptr);
    Call(audioMasterSizeWindow, 640, 480);
    // Six calls are recorded: Automate, BeginEdit, EndEdit, UpdateDisplay, TempoAt and the second
    // SizeWindow. The first SizeWindow is absent because the editor was closed then.
    ASSERT_EQ(master.calls.size(), 6u);
    EXPECT_EQ(master.calls[0].name, "Automate");
    EXPECT_EQ(master.calls[0].a, 3);
    EXPECT_EQ(master.calls[0].value, 0.25f);
    EXPECT_EQ(master.calls[1].name, "BeginEdit");
    EXPECT_EQ(master.calls[2].name, "EndEdit");
    EXPECT_EQ(master.calls[3].name, "UpdateDisplay");
    EXPECT_EQ(master.calls[4].name, "TempoAt");
    EXPECT_EQ(master.calls[4].a, 4410);
    EXPECT_EQ(master.calls[5].name, "SizeWindow");
    EXPECT_EQ(master.calls[5].a, 640);
    EXPECT_EQ(master.calls[5].b, 480);
}

TEST_F(HostCallbackTest, IdleFromThePlugin)
{
    fx->effect->SetMaster(&master);
    // The plug-in's idle request returns 0, is passed once to the master as Idle, and sends one
    // effIdle back to the plug-in.
    EXPECT_EQ(Call(audioMasterIdle), 0);
    ASSERT_EQ(master.calls.size(), 1u);
    EXPECT_EQ(master.calls[0].name, "Idle");
    EXPECT_EQ(plugin.Opcodes(), std::vector<int32_t> {effIdle});
    // audioMasterIdle from inside effIdle: the guard makes it a no-op, no host idle, no second effIdle.
    plugin->callbacks[0] = {};
    // Makes the plug-in call audioMasterIdle while it is handling effIdle.
    plugin->callbacks[0].when = effIdle;
    plugin->callbacks[0].opcode = audioMasterIdle;
    plugin->numCallbacks = 1;
    plugin.ClearLog();
    master.calls.clear();
    fx->effect->Idle();
    EXPECT_EQ(plugin.Opcodes(), std::vector<int32_t> {effIdle});
    EXPECT_TRUE(master.calls.empty());
}

TEST_F(HostCallbackTest, TimeTranslation)
{
    fx->effect->SetMaster(&master);
    fx->effect->SetSampleRate(48000.0);
    master.time = ZUVSTTIMEINFO {1234.0, 3, 4, 120.0, 8.5, 8.0, 4.0, 12.0, 0, 0};
    // 0x1FF is used as the full set of host time flags for the rows below.
    const uint32_t allHost = 0x1FF;
    const int32_t allMask = kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid;
    // Each row gives the host flags, the mask the plug-in asks with, and the flags expected back.
    // Row 1 asks nothing and gets only transport bits. Row 2 asks for tempo while the host's tempo
    // flag is clear, so it expects the low four bits only. Row 3 shows that the 0x100 mask bit is
    // not passed through. Row 4 returns just tempo and playing.
    const struct {
        uint32_t hostFlags;
        int32_t mask;
        int32_t flags;
    } rows[] = {
        {allHost, 0, kVstTransportChanged | kVstTransportPlaying | kVstTransportCycleActive | kVstTransportRecording},
        {allHost & ~ZUVSTTIME_TEMPO_VALID, kVstTempoValid, 0x1 | 0x2 | 0x4 | 0x8},
        {allHost, allMask | 0x100 /* not ours to set */, 0xF | allMask},
        {ZUVSTTIME_TEMPO_VALID | ZUVSTTIME_PLAYING, allMask, kVstTempoValid | kVstTransportPlaying},
    };
    for (const auto& r : rows) {
        master.time.flags = r.hostFlags;
        // The callback returns a pointer to a VstTimeInfo, cast to its integer result.
        const auto* t = reinterpret_cast<const VstTimeInfo*>(Call(audioMasterGetTime, 0, r.mask));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->flags, r.flags) << std::hex << r.mask;
        EXPECT_EQ(t->samplePos, 1234.0);
        EXPECT_EQ(t->sampleRate, 48000.0);
        // Each optional field reads 0 unless its valid bit came back set.
        EXPECT_EQ(t->tempo, (r.flags & kVstTempoValid) ? 120.0 : 0.0);
        EXPECT_EQ(t->ppqPos, (r.flags & kVstPpqPosValid) ? 8.5 : 0.0);
        EXPECT_EQ(t->barStartPos, (r.flags & kVstBarsValid) ? 8.0 : 0.0);
        EXPECT_EQ(t->cycleEndPos, (r.flags & kVstCyclePosValid) ? 12.0 : 0.0);
        EXPECT_EQ(t->timeSigDenominator, (r.flags & kVstTimeSigValid) ? 4 : 0);
        EXPECT_EQ(t->nanoSeconds, 0.0);
        EXPECT_EQ(t->smpteOffset, 0);
    }
    // When the master's time call returns S_FALSE, the callback returns null instead of a time
    // block.
    master.timeStatus = S_FALSE;
    EXPECT_EQ(Call(audioMasterGetTime, 0, allMask), 0);
}

TEST_F(HostCallbackTest, CallbacksFromInsideDispatchAndFromThePluginsThread)
{
    fx->effect->SetMaster(&master);
    // From inside a dispatcher call.
    plugin->callbacks[0] = {};
    // The plug-in asks for time with kVstTempoValid while handling effGetVendorVersion, which
    // GetInfo sends.
    plugin->callbacks[0].when = effGetVendorVersion;
    plugin->callbacks[0].opcode = audioMasterGetTime;
    plugin->callbacks[0].value = kVstTempoValid;
    plugin->numCallbacks = 1;
    master.time.tempo = 99.0;
    master.time.flags = ZUVSTTIME_TEMPO_VALID;
    ZUVSTEFFECTINFO info;
    fx->effect->GetInfo(&info);
    // lastTimeValid shows that the nested call got a time block, and a tempo of 99 shows it came
    // from the master.
    ASSERT_TRUE(plugin->lastTimeValid);
    EXPECT_EQ(plugin->lastTime.tempo, 99.0);
    // From a thread of the plug-in's own.
    plugin.CallFromThread(audioMasterAutomate, 7, 0, nullptr, 0.75f);
    plugin.CallFromThread(audioMasterNeedIdle, 0, 0, nullptr, 0.0f);
    ASSERT_EQ(master.calls.back().name, "Automate");
    EXPECT_EQ(master.calls.back().a, 7);
    EXPECT_TRUE(fx->effect->StateBits() & EFFECT_WANTS_IDLE);
}
