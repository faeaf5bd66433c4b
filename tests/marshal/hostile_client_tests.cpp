// A real server against a client that breaks the rules: each case is one request on a session of the
// client's own; every case ends in a status or in that connection closed, and the server serves on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "marshal/wire_peer.h"
#include "oop/oop_support.h"
#include "platform/ipc.h"
#include "platform/sync.h"
#include "zuvstps/apartment.h"
#include "zuvstwrap/server_start.h"

namespace {

using namespace zuvst;
using wire::Incoming;
using wire::Writer;

constexpr HRESULT kClosed = 1; // the server closed the connection

std::vector<uint8_t> Body(const std::function<void(Writer&)>& put)
{
    std::vector<uint8_t> b;
    Writer w(&b);
    put(w);
    return b;
}

// What a request ends in: the status of its reply, or kClosed.
HRESULT Outcome(wire::HostileClient& client, uint64_t object, uint16_t slot, const std::vector<uint8_t>& body,
                int passFd = -1)
{
    auto m = wire::Message(ps::MessageKind::Call, slot, ps::NextCallId(), object);
    m.insert(m.end(), body.begin(), body.end());
    if (!client.channel->Send(m, passFd)) return kClosed;
    for (;;) {
        Incoming reply;
        if (!client.channel->Receive(&reply, 5000)) return client.channel->Broken() ? kClosed : -1;
        if (reply.header.kind == uint16_t(ps::MessageKind::Reply)) return reply.header.status;
        if (reply.header.kind == uint16_t(ps::MessageKind::Release)) wire::Answer(*client.channel, reply, 0);
    }
}

struct Session {
    std::unique_ptr<wire::HostileClient> client;
    uint64_t effect = 0;
};

struct Case {
    const char* name;
    std::function<HRESULT(Session&)> request;
    HRESULT expected;
};

std::vector<uint8_t> LoadProgramOf(uint8_t tag, uint64_t id, const IID& iid = IID {})
{
    return Body([&](Writer& w) { wire::PutInterface(w, tag, id, iid); });
}

const Case kCases[] = {
    {"the server's own effect as the stream to load",
     [](Session& s) { return Outcome(*s.client, s.effect, 30, LoadProgramOf(wire::kTagReceivers, s.effect)); },
     E_NOINTERFACE},
    {"the server's own factory as the stream to load",
     [](Session& s) { return Outcome(*s.client, s.effect, 30, LoadProgramOf(wire::kTagReceivers, s.client->object)); },
     E_NOINTERFACE},
    {"a client's effect as the stream to load",
     [](Session& s) { return Outcome(*s.client, s.effect, 30, LoadProgramOf(wire::kTagSenders, 5, IID_IZuVstEffect)); },
     E_NOINTERFACE},
    {"an object of the server's that is not there",
     [](Session& s) { return Outcome(*s.client, s.effect, 30, LoadProgramOf(wire::kTagReceivers, 999)); },
     RPC_E_DISCONNECTED},
    {"a call on an object that is not there", [](Session& s) { return Outcome(*s.client, 999, 9, {}); },
     RPC_E_DISCONNECTED},
    {"a name longer than it says",
     [](Session& s) {
         return Outcome(*s.client, s.effect, 28, Body([](Writer& w) {
             w.Put(uint8_t(1));
             w.Put(uint32_t(10));
             w.Put(char16_t(u'x'));
         }));
     },
     kClosed},
    {"a name longer than any may be",
     [](Session& s) {
         return Outcome(*s.client, s.effect, 28, Body([](Writer& w) {
             w.Put(uint8_t(1));
             w.Put(uint32_t(ps::kMaxTextUnits + 1));
         }));
     },
     kClosed},
    {"a slot the interface does not have", [](Session& s) { return Outcome(*s.client, s.effect, 77, {}); }, kClosed},
    {"a descriptor with a call", [](Session& s) { return Outcome(*s.client, s.effect, 9, {}, 0); }, kClosed},
    {"descriptors without a message",
     [](Session& s) {
         const uint8_t byte = 0;
         for (int i = 0; i < 20; ++i)
             if (!platform::SendAll(s.client->channel->Fd(), &byte, 1, 0)) break;
         Incoming m;
         return s.client->channel->Receive(&m, 5000) || !s.client->channel->Broken() ? S_OK : kClosed;
     },
     kClosed},
};

std::string ServerSocket(uint32_t pid) { return platform::RendezvousPath(ps::GuidText(ServerClassId(pid))); }

TEST(HostileClient, EveryCaseEndsInAStatusAndTheServerServesOn)
{
    ServerFactory server;
    ASSERT_EQ(server.status, S_OK);
    TestPlugin plugin;
    // An effect of a proper host keeps the server in use between the cases.
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    const size_t serverDescriptors = wire::OpenDescriptors(pid_t(server.pid));
    for (const Case& c : kCases) {
        Session s;
        s.client = wire::HostileClient::Open(ServerSocket(server.pid), IID_IZuVstEffectFactory);
        ASSERT_NE(s.client, nullptr) << c.name;
        Incoming reply;
        const auto create = Body([&](Writer& w) {
            wire::PutText(w, plugin.path);
            w.Put(int32_t(0));
            w.Put(IID_IZuVstEffect);
            w.Put(uint8_t(1));
        });
        ASSERT_TRUE(wire::Call(*s.client->channel, s.client->object, 6, create, &reply)) << c.name;
        ASSERT_EQ(reply.header.status, S_OK) << c.name;
        std::memcpy(&s.effect, reply.body.data() + 1, sizeof(s.effect));
        EXPECT_EQ(c.request(s), c.expected) << c.name;
        EXPECT_TRUE(platform::ProcessAlive(server.pid)) << c.name;
        if (c.expected != kClosed) { // the session goes on after a refused call
            EXPECT_EQ(Outcome(*s.client, s.effect, 9, {}), S_OK) << c.name;
        }
    }
    // Another host is served as ever, and nothing the clients sent stays open in the server.
    ZUVSTEFFECTINFO info {};
    EXPECT_EQ(effect->GetInfo(&info), S_OK);
    effect->Release();
    const uint64_t deadline = platform::MonotonicMillis() + 5000;
    while (wire::OpenDescriptors(pid_t(server.pid)) > serverDescriptors && platform::MonotonicMillis() < deadline)
        usleep(20000);
    EXPECT_LE(wire::OpenDescriptors(pid_t(server.pid)), serverDescriptors);
}

} // namespace

namespace {

// A client that sends and never reads what comes back loses its connection once its answers pile up past
// the bound; meanwhile the server serves everyone else.
TEST(HostileClient, OneThatNeverReadsStallsNobody)
{
    ServerFactory server;
    ASSERT_EQ(server.status, S_OK);
    TestPlugin plugin;
    IZuVstEffect* effect = server.Create(plugin.path);
    ASSERT_NE(effect, nullptr);
    auto client = wire::HostileClient::Open(ServerSocket(server.pid), IID_IZuVstEffectFactory);
    ASSERT_NE(client, nullptr);
    Incoming reply;
    const auto create = Body([&](Writer& w) {
        wire::PutText(w, plugin.path);
        w.Put(int32_t(0));
        w.Put(IID_IZuVstEffect);
        w.Put(uint8_t(1));
    });
    ASSERT_TRUE(wire::Call(*client->channel, client->object, 6, create, &reply));
    uint64_t id = 0;
    std::memcpy(&id, reply.body.data() + 1, sizeof(id));
    ASSERT_TRUE(wire::Call(*client->channel, id, 13, Body([](Writer& w) { w.Put(ZUSAMPLETYPE(ZUSAMPLETYPE_FLOAT32)); }),
                           &reply));
    // Blocks of 64 channels x 65536 frames: 16 MiB of answer each, none of it read.
    const auto block = Body([](Writer& w) {
        w.Put(int32_t(0));     // inChannels
        w.Put(int32_t(64));    // outChannels
        w.Put(int32_t(65536)); // frames
        w.Put(int32_t(4));     // bytesPerSample
        w.Put(uint8_t(0));     // no input
        w.Put(uint8_t(1));     // output wanted
    });
    for (int i = 0; i < 8; ++i) {
        auto m = wire::Message(ps::MessageKind::Call, 23, ps::NextCallId(), id);
        m.insert(m.end(), block.begin(), block.end());
        if (!client->channel->Send(m, -1, 5000)) break;
    }
    // Another session opens and is served while the first one's answers wait.
    auto other = wire::HostileClient::Open(ServerSocket(server.pid), IID_IZuVstEffectFactory);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(wire::Call(*other->channel, other->object, 6, create, &reply, 10000));
    EXPECT_EQ(reply.header.status, S_OK);
    ZUVSTEFFECTINFO info {};
    EXPECT_EQ(effect->GetInfo(&info), S_OK);
    // The reader that never read finds its connection closed once it looks.
    bool closed = false;
    const uint64_t deadline = platform::MonotonicMillis() + 20000;
    while (!closed && platform::MonotonicMillis() < deadline)
        if (!client->channel->Receive(&reply, 1000)) closed = client->channel->Broken();
    EXPECT_TRUE(closed);
    effect->Release();
}

} // namespace

namespace {

// A file the host opened without close-on-exec does not follow into the server it starts.
TEST(ServerStart, NoDescriptorOfTheHostFollows)
{
    char name[] = "/tmp/zt-host-file-XXXXXX";
    const int file = mkstemp(name); // no close-on-exec
    ASSERT_GE(file, 0);
    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    ASSERT_EQ(StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
              S_OK);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> held;
    if (DIR* d = opendir(fds.c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[PATH_MAX] = {};
            if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1) > 0) held.push_back(target);
        }
        closedir(d);
    }
    EXPECT_FALSE(held.empty());
    for (const std::string& target : held) EXPECT_NE(target, name);
    EXPECT_EQ(EndPrivateServer(pid), S_OK);
    ReleasePrivateServer(pid, factory);
    close(file);
    unlink(name);
}

} // namespace
