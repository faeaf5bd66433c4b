// A session's object table on its own, without a peer: one id per object and interface, the peer's counts,
// and lent exports that never stand for exported ones.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "zuvst/launcher.h"
#include "zuvstps/host_session.h"

namespace {

using zuvst::ps::HostSession;

// An object that only counts its references; it outlives every session of a test.
class Counted final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    std::atomic<ULONG> refs {1};
};

IID Flip(IID iid, size_t byte)
{
    reinterpret_cast<uint8_t*>(&iid)[byte] ^= 0x80;
    return iid;
}

std::shared_ptr<HostSession> LoneSession() { return std::make_shared<HostSession>(1, std::string(), 0); }

struct KeyCase {
    const char* name;
    bool otherObject;
    IID iid;
    bool sameId;
};

TEST(ObjectTable, OneIdPerObjectAndInterface)
{
    const IID base = IID_IZuVstEffect;
    const KeyCase cases[] = {
        {"the same object and interface", false, base, true},
        {"another object", true, base, false},
        {"the first byte of the interface differs", false, Flip(base, 0), false},
        {"a middle byte differs", false, Flip(base, 8), false},
        {"the last byte differs", false, Flip(base, 15), false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = LoneSession();
        Counted object, other;
        Counted& second = c.otherObject ? other : object;
        const uint64_t a = session->ExportObject(&object, base);
        const uint64_t b = session->ExportObject(&second, c.iid);
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        EXPECT_EQ(a == b, c.sameId);
        // The table holds one reference per export, however often its id went out.
        EXPECT_EQ(object.refs.load() + other.refs.load(), c.sameId ? 3u : 4u);
        session->ReleaseExport(a, c.sameId ? 2 : 1);
        if (!c.sameId) session->ReleaseExport(b, 1);
        EXPECT_EQ(object.refs.load(), 1u);
        EXPECT_EQ(other.refs.load(), 1u);
        session->Terminate();
    }
}

struct CountCase {
    const char* name;
    uint32_t sent;     // times the id went out
    uint32_t released; // what the peer's Release messages count back
    bool stays;        // the export is still there
};

TEST(ObjectTable, AnExportGoesWhenThePeerHasReleasedEveryReference)
{
    const CountCase cases[] = {
        {"one sent, none released", 1, 0, true},
        {"three sent, two released", 3, 2, true},
        {"three sent, three released", 3, 3, false},
        {"a peer that releases more than it holds", 2, 5, false},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = LoneSession();
        Counted object;
        uint64_t id = 0;
        for (uint32_t i = 0; i < c.sent; ++i) id = session->ExportObject(&object, IID_IZuVstEffect);
        if (c.released) session->ReleaseExport(id, c.released);
        session->ReleaseExport(id + 1000, 1); // an id that was never given harms nothing
        IID iid {};
        IUnknown* found = session->AddRefExport(id, &iid);
        EXPECT_EQ(found != nullptr, c.stays);
        if (found) {
            EXPECT_TRUE(iid == IID_IZuVstEffect);
            found->Release();
        }
        EXPECT_EQ(object.refs.load(), c.stays ? 2u : 1u);
        session->Terminate(); // what the peer still held goes with the session
        EXPECT_EQ(object.refs.load(), 1u);
        EXPECT_EQ(session->AddRefExport(id, nullptr), nullptr);
    }
}

TEST(ObjectTable, ALentExportNeverStandsForAnExportedOne)
{
    auto session = LoneSession();
    Counted object;
    const uint64_t exported = session->ExportObject(&object, IID_IStream);
    const uint64_t lent = session->LendObject(&object, IID_IStream);
    EXPECT_NE(lent, exported);
    // A peer that releases what was only lent to it takes nothing from the export of the same object.
    session->ReleaseExport(lent, 1);
    EXPECT_EQ(session->ExportObject(&object, IID_IStream), exported);
    session->RevokeLent(lent);
    EXPECT_EQ(object.refs.load(), 2u);
    session->ReleaseExport(exported, 2);
    EXPECT_EQ(object.refs.load(), 1u);
    // A lent export that the call's end takes back.
    const uint64_t again = session->LendObject(&object, IID_IStream);
    EXPECT_EQ(object.refs.load(), 2u);
    session->RevokeLent(again);
    EXPECT_EQ(object.refs.load(), 1u);
    EXPECT_EQ(session->AddRefExport(again, nullptr), nullptr);
    session->Terminate();
}

} // namespace
