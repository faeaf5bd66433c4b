/*
 * Drives the test plug-in into each fault in kKinds at chosen dispatcher opcodes, parameter calls,
 * the entry call, the library's own initialisation and effClose. It checks what each effect method
 * reports when the plug-in call beneath it faults. faultKind picks the fault and faultWhere picks
 * the call, and faultWhere is set just before each call so that only that call faults. The tests
 * rely on the effect staying usable after repeated faults, and they call platform::FpuReset after
 * each kind. The last test checks that an abort raised from outside by RunAbortable's caller
 * unwinds past the effect's guards instead of being turned into a fault result.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <future>
#include <thread>

#include "effect/test_support.h"
#include "platform/fault_guard.h"
#include "zuvstwrap/lifetime.h"

using namespace zuvst;
using namespace zuvst::vst2;

namespace {

// Describes one fault to inject. resetsFpu marks the kinds after which the test expects the SSE
// and x87 control words to read 0x1F80 and 0x037F.
struct Kind {
    ZtFault fault;
    const char* name;
    bool resetsFpu;
};

const Kind kKinds[] = {
    {ZT_FAULT_NULL_DEREF, "null dereference", true},
    {ZT_FAULT_FLOAT_DIV, "float division with traps", true},
    {ZT_FAULT_INT_DIV, "integer division", false},
    {ZT_FAULT_ILLEGAL, "illegal instruction", false},
    {ZT_FAULT_ABORT, "abort()", false},
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer runs its own stack bookkeeping on the overflowing thread.
    {ZT_FAULT_STACK_OVERFLOW, "stack overflow", true},
#endif
    {ZT_FAULT_CPP_EXCEPTION, "C++ exception", false},
};

} // namespace

TEST(Faults, EveryKindTakesItsOperationsFaultPathRepeatedly)
{
    TestPlugin plugin;
    EffectHolder fx(plugin.path);
    ASSERT_EQ(fx.status, S_OK);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        plugin->faultKind = k.fault;
        // Three rounds show that recovering from a fault leaves the effect able to take the same
        // fault again.
        for (int round = 0; round < 3; ++round) {
            plugin->faultWhere = effGetVendorString;
            // The buffer starts with '?' so the check below proves that a faulting vendor query
            // writes an empty string.
            char16_t text[64] = {u'?'};
            EXPECT_EQ(fx->GetVendorString(text, 64), S_OK);
            EXPECT_EQ(text[0], 0);

            plugin->faultWhere = effGetEffectName;
            EXPECT_EQ(fx->GetEffectName(text, 64), S_OK);
            EXPECT_EQ(std::u16string(text), u"zt_plugin"); // the file-name fallback

            plugin->faultWhere = effGetVendorVersion;
            ZUVSTEFFECTINFO info {};
            EXPECT_EQ(fx->GetInfo(&info), S_OK);
            // GetInfo still succeeds when the version query faults, and it reports -1 for that
            // field alone.
            EXPECT_EQ(info.vendorVersion, -1);

            plugin->faultWhere = effGetProgram;
            int32_t program = 0;
            EXPECT_EQ(fx->GetProgram(&program), S_OK);
            EXPECT_EQ(program, -1);

            plugin->faultWhere = ZT_AT_GETPARAM;
            float value = 0.7f;
            // Unlike the opcode queries above, the parameter calls return ZU_E_EXCEPTION, and the
            // output is zeroed (0.7 becomes 0.0).
            EXPECT_EQ(fx->GetParameter(0, &value), ZU_E_EXCEPTION);
            EXPECT_EQ(value, 0.0f);
            // The control words are only checked for the kinds the table marks, since the test
            // does not expect a reset after the other kinds.
            if (k.resetsFpu) {
                EXPECT_EQ(platform::ReadSseControl(), 0x1F80u);
                EXPECT_EQ(platform::ReadX87Control(), 0x037F);
            }

            plugin->faultWhere = ZT_AT_SETPARAM;
            EXPECT_EQ(fx->SetParameter(0, 0.3f), ZU_E_EXCEPTION);
        }
        platform::FpuReset(); // a trap the plug-in enabled and that no fault reset
    }
    // The effect stays usable and reaches the plug-in again.
    plugin->faultKind = ZT_FAULT_NONE;
    char16_t text[64];
    // With faults off, the same effect reaches the plug-in again: the vendor string is the
    // plug-in's own, and a parameter round-trips 0.25.
    EXPECT_EQ(fx->GetVendorString(text, 64), S_OK);
    EXPECT_EQ(std::u16string(text), u"Zuvst Tests");
    EXPECT_EQ(fx->SetParameter(1, 0.25f), S_OK);
    float v = 0;
    EXPECT_EQ(fx->GetParameter(1, &v), S_OK);
    EXPECT_EQ(v, 0.25f);
}

TEST(Faults, FaultsDuringTheLoad)
{
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        TestPlugin plugin;
        plugin->faultKind = k.fault;
        // A fault in the entry call makes the whole load fail with ZU_E_EXCEPTION.
        plugin->faultWhere = ZT_AT_ENTRY;
        {
            EffectHolder fx(plugin.path);
            EXPECT_EQ(fx.status, ZU_E_EXCEPTION);
        }
        // The holder was destroyed at the end of the inner scope, and the failed load must leave
        // no live effect counted.
        EXPECT_EQ(g_cLiveEffects.load(), 0);
        platform::FpuReset();
    }
    // A fault in the category query is the dispatcher's: the load goes on with -1.
    TestPlugin plugin;
    plugin->faultKind = ZT_FAULT_NULL_DEREF;
    plugin->faultWhere = effGetPlugCategory;
    EffectHolder fx(plugin.path);
    EXPECT_EQ(fx.status, S_OK);
    // effOpen being the last opcode shows that the load ran to the end after the faulting category
    // query.
    EXPECT_EQ(plugin.Opcodes().back(), effOpen);
}

TEST(Faults, FaultInTheLibrarysOwnInitialisation)
{
    for (int round = 0; round < 2; ++round) {
        // Two rounds show that the failed initialisation can be met again with the same result.
        EffectHolder fx(PluginPath("zt_init_fault"));
        EXPECT_EQ(fx.status, ZU_E_EXCEPTION);
    }
    // The loader's locks were given back: another thread loads a library, and loads here work too.
    auto loaded = std::async(std::launch::async, [] {
        // This load runs on another thread. If the faulting load had kept the loader's locks, it
        // would block and the ten-second wait below would time out.
        void* h = dlopen(PluginFile("zt_vstmain_only").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) dlclose(h);
        return h != nullptr;
    });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(loaded.get());
    TestPlugin plugin;
    EffectHolder fx(plugin.path);
    EXPECT_EQ(fx.status, S_OK);
}

TEST(Faults, FaultsAroundTheOtherDispatcherForms)
{
    TestPlugin plugin;
    // The holder lives on the heap so holder.reset() can unload the effect at a chosen point,
    // after faultWhere is set to effClose.
    auto holder = std::make_unique<EffectHolder>(plugin.path);
    EffectHolder& fx = *holder;
    plugin->faultKind = ZT_FAULT_NULL_DEREF;
    // Each row names the opcode that faults and the call that reaches it, and every call must
    // still return S_OK. The effShellGetNextPlugin row calls nothing, so it only sets faultWhere.
    const std::vector<std::pair<int32_t, std::function<HRESULT()>>> rows = {
        {effGetTailSize,
         [&] {
             int32_t t = 5;
             HRESULT hr = fx->GetTailSize(&t);
             // GetTailSize must write 0 over the starting 5 when the plug-in faults, and any other
             // value turns the result into E_FAIL.
             return t == 0 ? hr : E_FAIL;
         }},
        {effGetParameterProperties,
         [&] {
             ZUVSTPARAMPROPS p;
             return fx->GetParameterProperties(0, &p);
         }},
        {effShellGetNextPlugin, [&] { return S_OK; }},
        {effSetProgramName, [&] { return fx->SetProgramName(u"other"); }},
        {effStartProcess, [&] { return fx->Start(0); }},
        {effEditOpen, [&] { return fx->EditorOpen(0, nullptr); }},
        {effEditClose, [&] { return fx->EditorClose(); }},
    };
    for (const auto& [opcode, op] : rows) {
        plugin->faultWhere = opcode;
        EXPECT_EQ(op(), S_OK) << opcode;
    }
    // Start leaves the effect marked as processing even though effStartProcess faulted. The editor
    // bit is clear after EditorClose.
    EXPECT_EQ(fx->StateBits() & (EFFECT_PROCESSING | EFFECT_EDITOR_OPEN), EFFECT_PROCESSING);
    // An unload with a fault in effClose still counts the effect out.
    plugin->faultWhere = effClose;
    holder.reset();
    EXPECT_EQ(g_cLiveEffects.load(), 0);
}

TEST(Faults, ProbeAbortPassesThroughTheGuards)
{
    TestPlugin plugin;
    EffectHolder fx(plugin.path);
    // ZT_FAULT_HANG makes the plug-in spin inside the parameter call, with hanging set, until the
    // test aborts it.
    plugin->faultKind = ZT_FAULT_HANG;
    plugin->faultWhere = ZT_AT_GETPARAM;
    // State shared between the test and the abortable body. The body publishes its thread token so
    // RaiseAbort can target that thread, and returned records whether GetParameter ever came back.
    struct Run {
        CZuVstEffect* effect;
        std::atomic<platform::ThreadToken> token {0};
        std::atomic<bool> returned {false};
    } run {fx.effect};
    uint32_t code = 1;
    std::thread t([&] {
        code = platform::RunAbortable(
            [](void* p) {
                auto& r = *static_cast<Run*>(p);
                r.token.store(platform::CurrentThreadToken());
                float v;
                r.effect->GetParameter(0, &v);
                r.returned.store(true);
            },
            &run);
    });
    while (!plugin->hanging.load()) std::this_thread::yield();
    ASSERT_TRUE(platform::RaiseAbort(run.token.load()));
    t.join();
    // RunAbortable reports the abort code instead of a normal return of the body.
    EXPECT_EQ(code, platform::kCodeProbeAbort);
    EXPECT_FALSE(run.returned.load()); // no fault path was taken: GetParameter never returned
    plugin->faultKind = ZT_FAULT_NONE;
    // Clearing the fault and hanging lets later calls reach the plug-in, and a read of parameter 1
    // then succeeds.
    plugin->hanging.store(0);
    float v = 0;
    EXPECT_EQ(fx->GetParameter(1, &v), S_OK);
}
