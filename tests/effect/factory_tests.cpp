/*
 * Exercises the effect factory returned by CreateEffectFactory: its COM identity and reference
 * counting, the server lock and the quit it posts when nothing is alive, inline and worker-thread
 * probing, the probe-only blacklist, and the results of effect creation. The fixture creates one
 * factory per test and expects the last Release to return zero, so each test has to balance every
 * reference it takes. g_quitPosts and g_idMainThread are global state shared with the code under
 * test through SetPostQuitProc, and only the lock test resets them.
 */
#include <gtest/gtest.h>

#include "effect/test_support.h"
#include "zuvstwrap/factory.h"
#include "zuvstwrap/lifetime.h"

using namespace zuvst;

namespace {

struct FactoryTest : ::testing::Test {
    IZuVstEffectFactory* factory = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)), S_OK);
    }
    // A result of 0 proves the test body gave back every reference it took; a leaked AddRef or
    // query fails here rather than where it happened.
    void TearDown() override { EXPECT_EQ(factory->Release(), 0u); }
};

// RecordQuit appends each thread id the factory asks to quit, so a test can count the posts and
// see which id each one used.
std::vector<uint32_t> g_quitPosts;
void RecordQuit(uint32_t thread) { g_quitPosts.push_back(thread); }

} // namespace

TEST_F(FactoryTest, InterfacesAndInstances)
{
    void* p = nullptr;
    // Each of the three IIDs must return the factory itself and add a reference, and the Release
    // below gives it back, so the count stays at one.
    for (const IID* iid : {&IID_IZuVstEffectFactory, &IID_IUnknown, &IID_IClassFactory}) {
        ASSERT_EQ(factory->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, factory);
        factory->Release();
    }
    EXPECT_EQ(factory->QueryInterface(IID_IZuVstEffect, &p), E_NOINTERFACE);
    // The count is 1 before this AddRef, so 2 shows that neither the balanced queries nor the
    // refused query leaked a reference.
    EXPECT_EQ(factory->AddRef(), 2u); // the failed query changed nothing
    factory->Release();
    // A non-null outer pointer asks for aggregation, which is refused.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IClassFactory, &p), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), S_OK);
    EXPECT_EQ(p, factory);
    factory->Release();
    void* none = reinterpret_cast<void*>(1);
    // The entry point refuses an IID that is not one of the factory's own.
    EXPECT_EQ(CreateEffectFactory(IID_IZuVstMaster, &none), E_NOINTERFACE);
}

TEST_F(FactoryTest, LockServerPostsQuitOnceWhenIdle)
{
    g_quitPosts.clear();
    SetPostQuitProc(RecordQuit);
    g_idMainThread.store(77);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_TRUE(g_quitPosts.empty());
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The last unlock with no live effect posts one quit to the thread stored in g_idMainThread
    // (77) and then clears that store to 0.
    EXPECT_EQ(g_quitPosts, std::vector<uint32_t> {77});
    EXPECT_EQ(g_idMainThread.load(), 0u);
    // With g_idMainThread now 0, this lock and unlock pair has no thread to post to.
    factory->LockServer(TRUE);
    factory->LockServer(FALSE);
    EXPECT_EQ(g_quitPosts.size(), 1u); // posted once

    // A failed creation and a probe bring the live count back to zero and end the loop after the call.
    g_idMainThread.store(78);
    void* p = nullptr;
    TestPlugin plugin;
    EXPECT_EQ(factory->CreateEffect(plugin.path.c_str(), 0, IID_IZuVstMaster, &p), E_NOINTERFACE);
    // The creation fails for the IID, yet the live count still returns to zero, so the quit goes
    // to 78.
    EXPECT_EQ(g_quitPosts, (std::vector<uint32_t> {77, 78}));
    g_idMainThread.store(79);
    char16_t a[64], b[64], c[64];
    ZUVSTEFFECTINFO info;
    // The inline probe (limit 0) loads and unloads the plug-in, and its exit posts the next quit,
    // to 79.
    EXPECT_EQ(factory->ProbeEffect(plugin.path.c_str(), 0, a, b, c, &info, 0), S_OK);
    EXPECT_EQ(g_quitPosts, (std::vector<uint32_t> {77, 78, 79}));
    EXPECT_EQ(g_cLiveEffects.load(), 0);
    // Clearing the proc stops factory activity in later tests from appending to g_quitPosts.
    SetPostQuitProc(nullptr);
}

TEST_F(FactoryTest, ProbeInline)
{
    TestPlugin plugin;
    // Both 0 and 0xFFFFFFFF run the probe on the calling thread, which is why the plug-in's own
    // log can be read right after the call.
    for (uint32_t limit : {0u, 0xFFFFFFFFu}) {
        char16_t name[64] = {}, vendor[64] = {}, product[64] = {};
        ZUVSTEFFECTINFO info {};
        // The log is cleared each round so back() reflects this probe only.
        plugin.ClearLog();
        ASSERT_EQ(factory->ProbeEffect(plugin.path.c_str(), 0, name, vendor, product, &info, limit), S_OK);
        EXPECT_EQ(std::u16string(name), u"Zt Test Effect");
        EXPECT_EQ(std::u16string(vendor), u"Zuvst Tests");
        EXPECT_EQ(std::u16string(product), u"Zt Product");
        EXPECT_EQ(info.uniqueID, 0x5A74506C);
        EXPECT_EQ(info.vendorVersion, 4321);
        // The probe closes the plug-in before it returns.
        EXPECT_EQ(plugin.Opcodes().back(), vst2::effClose);
    }
    // A file that fails to load leaves the caller's buffers as they were.
    char16_t name[64] = u"keep";
    ZUVSTEFFECTINFO info {};
    info.uniqueID = 55;
    // name is passed as all three buffers, and uniqueID is preset to 55 so any write would show.
    EXPECT_EQ(factory->ProbeEffect(u"/nonexistent.so", 0, name, name, name, &info, 0), ZU_E_MOD_NOT_FOUND);
    EXPECT_EQ(std::u16string(name), u"keep");
    EXPECT_EQ(info.uniqueID, 55);
    // A shell probed without an ID: success code, unchosen names.
    TestPlugin shell("zt_shell");
    // Although the status is a success code, the shared buffer is cleared rather than left as
    // "keep".
    EXPECT_EQ(factory->ProbeEffect(shell.path.c_str(), 0, name, name, name, &info, 0), ZU_S_NOTCONFIGURED);
    EXPECT_EQ(name[0], 0);
    // Any other limit goes to the probe worker.
    EXPECT_EQ(factory->ProbeEffect(plugin.path.c_str(), 0, name, name, name, &info, 5000), S_OK);
    EXPECT_EQ(std::u16string(name), u"Zt Product"); // the three buffers were one
}

TEST_F(FactoryTest, ProbeBlacklist)
{
    // Only the file name wnaspi32.dll, in any case, counts, and only when it follows a backslash,
    // a drive colon or nothing. A forward-slash directory or a further extension does not count.
    const struct {
        const char16_t* path;
        bool refused;
    } rows[] = {
        {u"wnaspi32.dll", true},
        {u"C:\\Windows\\System32\\WNASPI32.DLL", true},
        {u"D:WnAspi32.Dll", true},
        {u"C:/Plugins/wnaspi32.dll", false}, // a forward slash does not separate
        {u"/usr/lib/vst/wnaspi32.dll", false},
        {u"C:\\x\\wnaspi32.dll.so", false},
    };
    for (const auto& r : rows) {
        // The exported check and ProbeEffect must agree for every row.
        EXPECT_EQ(IsBlacklistedForProbe(r.path), r.refused);
        char16_t name[64] = u"keep";
        ZUVSTEFFECTINFO info {};
        const HRESULT hr = factory->ProbeEffect(r.path, 0, name, name, name, &info, 0);
        if (r.refused) {
            // A refused path fails before any load is tried. The others are tried, none of them
            // exists, and they give ZU_E_MOD_NOT_FOUND.
            EXPECT_EQ(hr, E_INVALIDARG);
        } else {
            EXPECT_EQ(hr, ZU_E_MOD_NOT_FOUND);
        }
        // Neither outcome writes to the caller's buffer.
        EXPECT_EQ(std::u16string(name), u"keep");
    }
}

TEST_F(FactoryTest, CreateEffect)
{
    TestPlugin plugin;
    IZuVstEffect* effect = nullptr;
    ASSERT_EQ(factory->CreateEffect(plugin.path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect)), S_OK);
    // One successful creation raises the live count to 1.
    EXPECT_EQ(g_cLiveEffects.load(), 1);
    EXPECT_EQ(effect->Release(), 0u); // the caller holds the only reference
    EXPECT_EQ(g_cLiveEffects.load(), 0);
    TestPlugin shell("zt_shell");
    // A shell loaded with ID 0 still yields an effect under the success code ZU_S_NOTCONFIGURED,
    // and the caller must release it.
    ASSERT_EQ(factory->CreateEffect(shell.path.c_str(), 0, IID_IUnknown, reinterpret_cast<void**>(&effect)),
              ZU_S_NOTCONFIGURED);
    ASSERT_NE(effect, nullptr);
    effect->Release();
    // p starts non-null to show that a failed creation writes nullptr to it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateEffect(u"/nonexistent.so", 0, IID_IZuVstEffect, &p), ZU_E_MOD_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    // The blacklist is the probe's only.
    EXPECT_EQ(factory->CreateEffect(u"wnaspi32.dll", 0, IID_IZuVstEffect, &p), ZU_E_MOD_NOT_FOUND);
    EXPECT_EQ(g_cLiveEffects.load(), 0);
}
