/*
 * Loads test plug-ins through EffectHolder and checks each outcome: the entry point used, refusals
 * of missing, foreign, over-long or badly encoded paths, the unique ID and idle request seen
 * during the entry call, the shell protocol with its sub-plug-ins, and the COM identity and
 * reference counts of a loaded effect. Most tests check that g_cLiveEffects is back to 0 once
 * their holders have gone out of scope. The plug-in's log, read through Opcodes and Entries, shows
 * which opcodes and callbacks the wrapper sent and in what order.
 */
#include <gtest/gtest.h>

#include "effect/test_support.h"
#include "zuvstwrap/lifetime.h"

using namespace zuvst;
using namespace zuvst::vst2;

TEST(Load, EntryPointVariants)
{
    struct Row {
        const char* plugin;
        HRESULT status;
        int32_t via; // 1 "main", 2 "VSTPluginMain", 0 not entered
    } rows[] = {
        {"zt_plugin", S_OK, 1},
        {"zt_main_only", S_OK, 1},
        {"zt_vstmain_only", S_OK, 2},
        {"zt_no_entry", ZU_E_PROC_NOT_FOUND, 0},
        {"zt_null_entry", E_INVALIDARG, 2},
        {"zt_bad_magic", E_INVALIDARG, 2},
    };
    for (const Row& r : rows) {
        TestPlugin plugin(r.plugin);
        // Reset first so that a load which never enters the plug-in leaves 0.
        plugin->enteredVia = 0;
        {
            EffectHolder fx(plugin.path);
            EXPECT_EQ(fx.status, r.status) << r.plugin;
            EXPECT_EQ(plugin->enteredVia, r.via) << r.plugin;
            if (r.status == S_OK) {
                // A good load sends effGetPlugCategory and then effOpen, and the descriptor's
                // resvd1 holds the effect's address.
                EXPECT_EQ(plugin.Opcodes(), (std::vector<int32_t> {effGetPlugCategory, effOpen})) << r.plugin;
                EXPECT_EQ(fx->Descriptor()->resvd1, reinterpret_cast<intptr_t>(fx.effect));
            } else {
                // A failed load keeps no descriptor and sends no opcode, even when an entry point
                // ran.
                EXPECT_EQ(fx->Descriptor(), nullptr);
                EXPECT_TRUE(plugin.Opcodes().empty());
            }
        }
        if (r.status == S_OK) {
            // effClose is sent once a good load's holder goes out of scope.
            EXPECT_EQ(plugin.Opcodes().back(), effClose);
        }
        EXPECT_EQ(g_cLiveEffects.load(), 0);
    }
}

TEST(Load, MissingOrForeignFiles)
{
    EXPECT_EQ(EffectHolder(u"/nonexistent/plugin.so").status, ZU_E_MOD_NOT_FOUND);
    // A file that exists but is not a library gives ZU_E_BAD_EXE_FORMAT.
    EXPECT_EQ(EffectHolder(u"/etc/passwd").status, ZU_E_BAD_EXE_FORMAT);
    EXPECT_EQ(EffectHolder(u"").status, ZU_E_MOD_NOT_FOUND);
    // A path longer than the effect holds (259 units) is refused, never cut into another file's name.
    std::u16string longPath = u"/nonexistent/" + std::u16string(300, u'a') + u".so";
    EXPECT_EQ(EffectHolder(longPath).status, HRESULT_FROM_WIN32(206));
    // "/tmp/" is 5 units and ".so" is 3, so 251 letters make exactly 259 units and reach the
    // loader, while 252 make 260 and are refused.
    EXPECT_EQ(EffectHolder(u"/tmp/" + std::u16string(259 - 5 - 3, u'a') + u".so").status, ZU_E_MOD_NOT_FOUND);
    EXPECT_EQ(EffectHolder(u"/tmp/" + std::u16string(259 - 5 - 3 + 1, u'a') + u".so").status, HRESULT_FROM_WIN32(206));
    // A lone surrogate that is no escape of a byte names no file.
    EXPECT_EQ(EffectHolder(u"/tmp/\xD800.so").status, HRESULT_FROM_WIN32(123));
    EXPECT_EQ(g_cLiveEffects.load(), 0);
}

TEST(Load, UniqueIdIsOfferedDuringTheEntryCall)
{
    TestPlugin plugin;
    // The plug-in calls CurrentId and then Version during its entry call, and the log records each
    // result.
    plugin->callbacks[0] = {ZT_AT_ENTRY, audioMasterCurrentId};
    plugin->callbacks[1] = {ZT_AT_ENTRY, audioMasterVersion};
    plugin->numCallbacks = 2;
    for (int32_t id : {0, 0x11223344}) {
        plugin.ClearLog();
        // The second argument is the unique ID requested. CurrentId answers with it during the
        // entry call, 0 included.
        EffectHolder fx(plugin.path, id);
        ASSERT_EQ(fx.status, S_OK); // not a shell: the ID is not compared with anything
        const auto cb = plugin.Entries(ZT_CALLBACK);
        ASSERT_EQ(cb.size(), 2u);
        EXPECT_EQ(cb[0].result, id);
        EXPECT_EQ(cb[1].result, 2300);
    }
}

TEST(Load, NeedIdleDuringTheEntryCall)
{
    TestPlugin plugin;
    {
        EffectHolder fx(plugin.path);
        EXPECT_FALSE(fx->StateBits() & EFFECT_WANTS_IDLE);
    }
    plugin->callbacks[0] = {ZT_AT_ENTRY, audioMasterNeedIdle};
    plugin->numCallbacks = 1;
    {
        EffectHolder fx(plugin.path);
        EXPECT_TRUE(fx->StateBits() & EFFECT_WANTS_IDLE);
    }
    // The wish belonged to that load only.
    plugin->numCallbacks = 0;
    EffectHolder fx(plugin.path);
    EXPECT_FALSE(fx->StateBits() & EFFECT_WANTS_IDLE);
}

TEST(Load, ShellProtocol)
{
    TestPlugin shell("zt_shell");
    {
        // ID 0 loads the shell itself. The status is ZU_S_NOTCONFIGURED, the state has
        // EFFECT_IS_SHELL, and resvd1 stays 0.
        EffectHolder fx(shell.path, 0);
        EXPECT_EQ(fx.status, ZU_S_NOTCONFIGURED);
        EXPECT_TRUE(fx->StateBits() & EFFECT_IS_SHELL);
        EXPECT_EQ(fx->Descriptor()->resvd1, 0);
        char16_t name[64];
        ZUVSTEFFECTINFO info;
        // Name, vendor and info queries fail with ZU_E_NOTINITIALIZED here, and the name buffer is
        // still cleared.
        EXPECT_EQ(fx->GetEffectName(name, 64), ZU_E_NOTINITIALIZED);
        EXPECT_EQ(name[0], 0);
        EXPECT_EQ(fx->GetVendorString(name, 64), ZU_E_NOTINITIALIZED);
        EXPECT_EQ(fx->GetInfo(&info), ZU_E_NOTINITIALIZED);

        std::vector<std::pair<int32_t, std::u16string>> subs;
        int32_t id = -5;
        while (fx->ShellGetNextPlugin(&id, name, 64) == S_OK) subs.emplace_back(id, name);
        EXPECT_EQ(id, 0);
        ASSERT_EQ(subs.size(), 3u);
        EXPECT_EQ(subs[0], std::make_pair(0x5A745331, std::u16string(u"Sub One")));
        EXPECT_EQ(subs[2], std::make_pair(0x5A745333, std::u16string(u"Sub Three")));
        const auto ops = shell.Opcodes();
        EXPECT_EQ(ops[0], effGetPlugCategory);
        // The shell is never opened while it is being listed.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), effOpen), 0);
    }
    EXPECT_EQ(shell.Opcodes().back(), effClose); // sent also to the never-opened shell

    // A sub-plug-in of another category, and the one that reports category 10 itself.
    for (int32_t id : {0x5A745331, 0x5A745333}) {
        shell.ClearLog();
        // Loading by a sub-plug-in's ID ends with effOpen, and the descriptor carries that ID.
        EffectHolder fx(shell.path, id);
        EXPECT_EQ(fx.status, S_OK);
        EXPECT_EQ(fx->Descriptor()->uniqueID, id);
        EXPECT_EQ(shell.Opcodes().back(), effOpen);
    }
    // Category 10 with a descriptor that names another ID.
    shell->subs[2].reportedID = 0x01020304;
    shell.ClearLog();
    {
        EffectHolder fx(shell.path, 0x5A745333);
        EXPECT_EQ(fx.status, E_UNEXPECTED);
        EXPECT_EQ(shell.Opcodes(), (std::vector<int32_t> {effGetPlugCategory, effClose}));
    }
    // A shell descriptor with an ID of its own answers from itself.
    shell->uniqueID = 0x53484C4C;
    EffectHolder fx(shell.path, 0);
    char16_t name[64];
    EXPECT_EQ(fx->GetEffectName(name, 64), S_OK);
    EXPECT_EQ(std::u16string(name), u"Zt Test Effect");
    // The holder declared in this scope is still alive, so the count is 1.
    EXPECT_EQ(g_cLiveEffects.load(), 1);
}

TEST(Load, QueryInterfaceAndReferences)
{
    TestPlugin plugin;
    EffectHolder fx(plugin.path);
    void* p = nullptr;
    EXPECT_EQ(fx->QueryInterface(IID_IZuVstEffect, &p), S_OK);
    // The pointer is compared after the cast to IZuVstEffect, because that is the interface a
    // query returns.
    EXPECT_EQ(p, static_cast<IZuVstEffect*>(fx.effect));
    EXPECT_EQ(fx->QueryInterface(IID_IUnknown, &p), S_OK);
    // A refused query also writes nullptr to its output.
    EXPECT_EQ(fx->QueryInterface(IID_IZuVstMaster, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // The holder's one reference plus two from the successful queries makes 3, so AddRef gives 4.
    // The three Releases bring it back down to the holder's 1.
    EXPECT_EQ(fx->AddRef(), 4u);
    EXPECT_EQ(fx->Release(), 3u);
    EXPECT_EQ(fx->Release(), 2u);
    EXPECT_EQ(fx->Release(), 1u);
}
