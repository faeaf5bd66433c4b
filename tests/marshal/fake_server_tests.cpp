// The host against a server that breaks the rules: each case is a fake server's script and what the host
// does; every case must end in a status, and the host must live on with nothing of the server left in it.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "marshal/wire_peer.h"
#include "platform/sync.h"
#include "zuvst/launcher.h"
#include "zuvst/streams.h"
#include "zuvstps/audio.h"
#include "zuvstps/host_session.h"

namespace {

using namespace zuvst;
using wire::Channel;
using wire::FakeServer;
using wire::Incoming;
using wire::MessageKind;
using wire::Writer;

constexpr uint64_t kFactoryId = 1, kEffectId = 2;

// A host's master that counts the calls it serves.
class CountingMaster final : public IZuVstMaster {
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
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; } // lives on the test's stack
    HRESULT Automate(int32_t, float) override { return S_OK; }
    HRESULT Idle() override { return S_OK; }
    HRESULT UpdateDisplay() override { return S_OK; }
    HRESULT GetTime(ZUVSTTIMEINFO*) override { return S_OK; }
    HRESULT TempoAt(int32_t, int32_t*) override { return S_OK; }
    HRESULT SizeWindow(int32_t, int32_t) override { return S_OK; }
    HRESULT BeginEdit(int32_t) override
    {
        ++calls;
        return nested ? nested->Idle() : S_OK; // a host whose master calls the effect again
    }
    IZuVstEffect* nested = nullptr;
    HRESULT EndEdit(int32_t) override { return S_OK; }
    std::atomic<ULONG> refs {1};
    std::atomic<int> calls {0};
};

std::vector<uint8_t> Body(const std::function<void(Writer&)>& put)
{
    std::vector<uint8_t> b;
    Writer w(&b);
    put(w);
    return b;
}

// The id of the sender's object in an interface part at offset.
uint64_t IdAt(const Incoming& m, size_t offset)
{
    uint64_t id = 0;
    if (m.body.size() >= offset + 9) std::memcpy(&id, m.body.data() + offset + 1, sizeof(id));
    return id;
}

// A stream write of bytes through the host's lent stream, as the server's own call.
HRESULT WriteTo(Channel& channel, uint64_t stream, const std::vector<uint8_t>& bytes)
{
    Incoming reply;
    const auto body = Body([&](Writer& w) {
        w.Put(uint32_t(bytes.size())); // size
        w.Put(uint8_t(1));             // written: present
        w.Put(uint32_t(0));
        w.Put(uint8_t(1)); // the bytes, after every other part
        w.PutBytes(bytes.data(), bytes.size());
    });
    return wire::Call(channel, stream, 4, body, &reply) ? reply.header.status : -1;
}

HRESULT SeekTo(Channel& channel, uint64_t stream, int64_t position)
{
    Incoming reply;
    const auto body = Body([&](Writer& w) {
        w.Put(position);
        w.Put(uint32_t(ZU_STREAM_SEEK_SET));
        w.Put(uint8_t(0));
    });
    return wire::Call(channel, stream, 5, body, &reply) ? reply.header.status : -1;
}

CountingMaster& TheMaster()
{
    static CountingMaster master;
    return master;
}

struct Host {
    IZuVstEffectFactory* factory = nullptr;
    IZuVstEffect* effect = nullptr;
    IStream* stream = nullptr;
    // Lives on after the case: a server that keeps the master has it released when its session ends.
    CountingMaster& master = TheMaster();
    FakeServer* server = nullptr;
    ~Host()
    {
        if (effect) effect->Release();
        if (factory) factory->Release();
        if (stream) stream->Release();
    }
};

struct Case {
    const char* name;
    FakeServer::Script script;
    // The host's part: returns the status the case ends in.
    std::function<HRESULT(Host&)> host;
    HRESULT expected;
    bool serverEnded; // the host gave the server up and ended it
};

// The factory answers CreateEffect with the effect object unless the case answers it itself.
FakeServer::Script Server(FakeServer::Script onEffect, FakeServer::Script onFactory = nullptr)
{
    return [onEffect, onFactory](Channel& channel, Incoming& call, FakeServer::Context& context) {
        if (call.header.objectId == kFactoryId) {
            if (onFactory) return onFactory(channel, call, context);
            wire::Answer(channel, call, S_OK, Body([](Writer& w) {
                             wire::PutInterface(w, wire::kTagSenders, kEffectId, IID_IZuVstEffect);
                         }));
            return;
        }
        onEffect(channel, call, context);
    };
}

// A lane the host attaches: mapped, answered, then acted on (the fake server does nothing else meanwhile:
// the host needs nothing more of it than the lane).
FakeServer::Script OnLane(std::function<void(ps::AudioLaneHead*)> act)
{
    return Server([act](Channel& channel, Incoming& call, FakeServer::Context&) {
        if (call.header.kind != uint16_t(MessageKind::AttachAudio)) {
            wire::Answer(channel, call, S_OK);
            return;
        }
        platform::SharedMemory memory;
        const bool mapped = platform::MapSharedMemory(std::exchange(call.fd, -1), &memory, 0, SIZE_MAX);
        wire::Answer(channel, call, mapped ? S_OK : E_INVALIDARG);
        if (mapped) act(static_cast<ps::AudioLaneHead*>(memory.base));
        platform::ReleaseSharedMemory(&memory);
    });
}

// The number of the host's first request on a lane.
uint32_t FirstRequest(ps::AudioLaneHead* head)
{
    uint32_t number;
    while ((number = head->request.load()) == 0) usleep(100);
    return number;
}

// A server that forks (its child keeps every descriptor, the sockets too, for a while) and ends.
[[noreturn]] void ForkAndEnd()
{
    if (fork() == 0) {
        sleep(3);
        _exit(0);
    }
    _exit(0);
}

// Calls host within a call limit of limitMs and checks that it took at most withinMs and, of this thread's
// processor time, at most a fifth of that.
HRESULT Timed(Host& h, uint32_t limitMs, uint64_t withinMs, const std::function<HRESULT(Host&)>& host)
{
    const auto cpuMs = [] {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
    };
    SetCallTimeLimit(limitMs);
    const uint64_t start = platform::MonotonicMillis(), cpu = cpuMs();
    const HRESULT hr = host(h);
    const uint64_t elapsed = platform::MonotonicMillis() - start;
    SetCallTimeLimit(ZUVST_NO_TIME_LIMIT);
    EXPECT_LE(elapsed, withinMs);
    EXPECT_LE(cpuMs() - cpu, elapsed / 5 + 20); // waiting, not spinning
    return hr;
}

HRESULT OneBlock(Host& h)
{
    float in[128] = {}, out[128] = {};
    return h.effect->Process(in, 2, out, 2, 64, 4);
}

HRESULT CreateEffect(Host& h)
{
    return h.factory->CreateEffect(u"/nowhere.so", 0, IID_IZuVstEffect, reinterpret_cast<void**>(&h.effect));
}

HRESULT SaveProgramTo(Host& h)
{
    EXPECT_EQ(CreateEffect(h), S_OK);
    EXPECT_EQ(ZuCreateMemoryStream(nullptr, 0, &h.stream), S_OK);
    uint32_t written = 0;
    return h.effect->SaveProgram(h.stream, &written);
}

uint64_t StreamSize(IStream* stream)
{
    const void* data;
    uint64_t size = 0;
    ZuMemoryStream_GetBytes(stream, &data, &size);
    return size;
}

const Case kCases[] = {
    {"an effect that is the host's own stream",
     Server(nullptr,
            [](Channel& channel, Incoming& call, FakeServer::Context&) {
                // CreateInstance(outer, riid, ppv): the outer the host exported comes back as the object.
                wire::Answer(channel, call, S_OK,
                             Body([&](Writer& w) { wire::PutInterface(w, wire::kTagReceivers, IdAt(call, 0)); }));
            }),
     [](Host& h) {
         EXPECT_EQ(ZuCreateMemoryStream(nullptr, 0, &h.stream), S_OK);
         void* object = reinterpret_cast<void*>(1);
         const HRESULT hr = h.factory->CreateInstance(h.stream, IID_IZuVstEffect, &object);
         EXPECT_EQ(object, nullptr);
         return hr;
     },
     E_NOINTERFACE, false},
    {"an effect named by the factory's own id",
     Server(nullptr,
            [](Channel& channel, Incoming& call, FakeServer::Context&) {
                wire::Answer(channel, call, S_OK, Body([](Writer& w) {
                                 wire::PutInterface(w, wire::kTagSenders, kFactoryId, IID_IZuVstEffect);
                             }));
            }),
     [](Host& h) {
         const HRESULT hr = CreateEffect(h);
         EXPECT_EQ(h.effect, nullptr);
         return hr;
     },
     E_NOINTERFACE, false},
    {"an effect of the master's kind",
     Server(nullptr,
            [](Channel& channel, Incoming& call, FakeServer::Context&) {
                wire::Answer(channel, call, S_OK,
                             Body([](Writer& w) { wire::PutInterface(w, wire::kTagSenders, 9, IID_IZuVstMaster); }));
            }),
     [](Host& h) {
         const HRESULT hr = CreateEffect(h);
         EXPECT_EQ(h.effect, nullptr);
         return hr;
     },
     E_NOINTERFACE, false},
    {"a name longer than the caller's buffer", Server([](Channel& channel, Incoming& call, FakeServer::Context&) {
         wire::Answer(channel, call, S_OK, Body([](Writer& w) {
                          w.Put(uint32_t(100));
                          for (int i = 0; i < 100; ++i) w.Put(char16_t(u'x'));
                      }));
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         WCHAR name[8] = {};
         const HRESULT hr = h.effect->GetEffectName(name, 8);
         EXPECT_EQ(name[0], 0);
         return hr;
     },
     RPC_E_DISCONNECTED, true},
    {"a reply shorter than its slot", Server([](Channel& channel, Incoming& call, FakeServer::Context&) {
         wire::Answer(channel, call, S_OK, Body([](Writer& w) { w.Put(uint16_t(1)); }));
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         ZUVSTEFFECTINFO info {};
         return h.effect->GetInfo(&info);
     },
     RPC_E_DISCONNECTED, true},
    {"a descriptor with a reply", Server([](Channel& channel, Incoming& call, FakeServer::Context&) {
         ZUVSTEFFECTINFO info {};
         wire::Answer(channel, call, S_OK, Body([&](Writer& w) { w.Put(info); }), 0);
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         ZUVSTEFFECTINFO info {};
         return h.effect->GetInfo(&info);
     },
     RPC_E_DISCONNECTED, true},
    {"no answer within the caller's limit", Server([](Channel&, Incoming&, FakeServer::Context&) {}),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         SetCallTimeLimit(300);
         const uint64_t start = platform::MonotonicMillis();
         const HRESULT hr = h.effect->Idle();
         SetCallTimeLimit(ZUVST_NO_TIME_LIMIT);
         EXPECT_GE(platform::MonotonicMillis() - start, 290u);
         // The session is lost: the host's other calls into that server answer at once.
         EXPECT_EQ(h.effect->Stop(FALSE), RPC_E_DISCONNECTED);
         return hr;
     },
     RPC_E_TIMEOUT, true},
    {"a server that forks and ends inside a call",
     Server([](Channel&, Incoming&, FakeServer::Context&) { ForkAndEnd(); }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         return Timed(h, 5000, 1000, [](Host& h) { return h.effect->Idle(); });
     },
     RPC_E_DISCONNECTED, true},
    {"a server that forks and ends inside a block", Server([](Channel& channel, Incoming& call, FakeServer::Context&) {
         wire::Answer(channel, call, S_OK); // the lane is attached; its first block is never answered
         ForkAndEnd();
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         return Timed(h, 5000, 1000, OneBlock);
     },
     RPC_E_DISCONNECTED, true},
    {"a reply word flipped without end", OnLane([](ps::AudioLaneHead* head) {
         const uint32_t number = FirstRequest(head);
         for (int i = 0; i < 3000000; ++i) {
             head->reply.store(i % 2 ? number - 1 : number + 7);
             platform::FutexWake(&head->reply);
         }
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         return Timed(h, 5000, 1000, OneBlock);
     },
     RPC_E_DISCONNECTED, true},
    {"a doorbell rung without end and no answer", OnLane([](ps::AudioLaneHead* head) {
         FirstRequest(head);
         const uint64_t until = platform::MonotonicMillis() + 3000;
         while (platform::MonotonicMillis() < until) platform::FutexWake(&head->reply);
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         return Timed(h, 1000, 1500, OneBlock);
     },
     RPC_E_TIMEOUT, true},
    {"calls without end inside a call", Server([](Channel& channel, Incoming& call, FakeServer::Context& context) {
         static uint64_t master = 0;
         Incoming reply;
         if (call.header.slot == 8) { // SetMaster: the host's master, asked for as what it is, to be called back
             const auto asked = Body([](Writer& w) {
                 w.Put(IID_IZuVstMaster);
                 w.Put(uint8_t(1));
             });
             if (wire::Call(channel, IdAt(call, 0), 0, asked, &reply)) master = IdAt(reply, 0);
             wire::Answer(channel, call, S_OK);
             return;
         }
         const auto index = Body([](Writer& w) { w.Put(int32_t(0)); });
         int64_t answered = 0;
         while (wire::Call(channel, master, 9, index, &reply)) ++answered;
         context.Report(answered);
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         EXPECT_EQ(h.effect->SetMaster(&h.master), S_OK);
         SetCallTimeLimit(500);
         const HRESULT hr = h.effect->Idle();
         SetCallTimeLimit(ZUVST_NO_TIME_LIMIT);
         EXPECT_GT(h.master.calls.load(), 0);
         return hr;
     },
     RPC_E_TIMEOUT, true},
    {"calls nested past the depth", Server([](Channel& channel, Incoming& call, FakeServer::Context& context) {
         static uint64_t master = 0;
         static std::function<void(Incoming&)> serve;
         Incoming reply;
         if (call.header.slot == 8) {
             const auto asked = Body([](Writer& w) {
                 w.Put(IID_IZuVstMaster);
                 w.Put(uint8_t(1));
             });
             if (wire::Call(channel, IdAt(call, 0), 0, asked, &reply)) master = IdAt(reply, 0);
             wire::Answer(channel, call, S_OK);
             return;
         }
         // Idle: the master is called inside it, and whatever it calls inside that is served the same way.
         serve = [&](Incoming& inner) {
             Incoming answer;
             const auto index = Body([](Writer& w) { w.Put(int32_t(0)); });
             const bool answered = wire::Call(channel, master, 9, index, &answer, 5000, serve);
             wire::Answer(channel, inner, answered ? answer.header.status : E_FAIL);
         };
         serve(call);
         (void)context;
     }),
     [](Host& h) {
         EXPECT_EQ(CreateEffect(h), S_OK);
         EXPECT_EQ(h.effect->SetMaster(&h.master), S_OK);
         h.master.nested = h.effect;
         const HRESULT hr = h.effect->Idle();
         h.master.nested = nullptr;
         EXPECT_EQ(h.master.calls.load(), ps::kMaxCallDepth);
         return hr;
     },
     ps::kCallRejected, false},
    {"more objects than a host holds for a server",
     Server(nullptr,
            [](Channel& channel, Incoming& call, FakeServer::Context&) {
                static uint64_t next = 100; // a new effect for every request
                wire::Answer(channel, call, S_OK, Body([&](Writer& w) {
                                 wire::PutInterface(w, wire::kTagSenders, next++, IID_IZuVstEffect);
                             }));
            }),
     [](Host& h) {
         std::vector<IZuVstEffect*> held;
         HRESULT hr = S_OK;
         while (SUCCEEDED(hr) && held.size() <= ps::kMaxSessionObjects) {
             IZuVstEffect* effect = nullptr;
             hr = h.factory->CreateEffect(u"/nowhere.so", 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
             if (effect) held.push_back(effect);
         }
         // The factory's own proxy counts too.
         EXPECT_EQ(held.size(), ps::kMaxSessionObjects - 1);
         for (IZuVstEffect* e : held) e->Release();
         return hr;
     },
     RPC_E_DISCONNECTED, true},
    {"a lent stream written after its call", Server([](Channel& channel, Incoming& call, FakeServer::Context& context) {
         static uint64_t stream = 0;
         if (call.header.slot == 29) { // SaveProgram: the stream is there during the call
             stream = IdAt(call, 0);
             context.Report(WriteTo(channel, stream, {1, 2, 3, 4}));
             wire::Answer(channel, call, S_OK, Body([](Writer& w) { w.Put(uint32_t(4)); }));
             return;
         }
         // A later call: the stream of the one before is used from both connections.
         context.Report(WriteTo(*context.callbacks, stream, {5, 6, 7, 8}));
         context.Report(SeekTo(channel, stream, 0));
         wire::Answer(channel, call, S_OK);
     }),
     [](Host& h) {
         const HRESULT hr = SaveProgramTo(h);
         EXPECT_EQ(h.effect->Idle(), S_OK);
         int64_t during = 0, after = 0, seek = 0;
         EXPECT_TRUE(h.server->NextReport(&during));
         EXPECT_TRUE(h.server->NextReport(&after));
         EXPECT_TRUE(h.server->NextReport(&seek));
         EXPECT_EQ(during, S_OK);
         EXPECT_EQ(after, RPC_E_DISCONNECTED);
         EXPECT_EQ(seek, RPC_E_DISCONNECTED);
         EXPECT_EQ(StreamSize(h.stream), 4u);
         return hr;
     },
     S_OK, false},
    {"a lent stream grown past its limit", Server([](Channel& channel, Incoming& call, FakeServer::Context& context) {
         const uint64_t stream = IdAt(call, 0);
         context.Report(SeekTo(channel, stream, int64_t(4) << 30));
         context.Report(WriteTo(channel, stream, {1}));
         wire::Answer(channel, call, S_OK, Body([](Writer& w) { w.Put(uint32_t(1)); }));
     }),
     [](Host& h) {
         const HRESULT hr = SaveProgramTo(h);
         int64_t seek = 0, write = 0;
         EXPECT_TRUE(h.server->NextReport(&seek));
         EXPECT_TRUE(h.server->NextReport(&write));
         EXPECT_EQ(seek, S_OK);
         EXPECT_EQ(write, E_OUTOFMEMORY);
         EXPECT_EQ(StreamSize(h.stream), 0u);
         return hr;
     },
     S_OK, false},
};

class FakeServerCases : public ::testing::TestWithParam<Case> {};

TEST_P(FakeServerCases, EndInAStatusAndTheHostLivesOn)
{
    const Case& c = GetParam();
    const size_t descriptors = wire::OpenDescriptors();
    {
        FakeServer server(c.script);
        ASSERT_GT(server.Pid(), 0);
        // On a thread of its own: the connections a host thread makes go with it.
        std::thread([&] {
            Host h;
            h.server = &server;
            h.master.calls = 0;
            uint32_t pid = 0;
            ASSERT_EQ(ps::ConnectClassObject(server.Clsid(), IID_IZuVstEffectFactory,
                                             reinterpret_cast<void**>(&h.factory), &pid),
                      S_OK)
                << c.name;
            EXPECT_EQ(pid, uint32_t(server.Pid()));
            EXPECT_EQ(c.host(h), c.expected) << c.name;
            EXPECT_EQ(server.Ended(c.serverEnded ? 5000 : 0), c.serverEnded) << c.name;
        }).join();
    }
    // Whatever the server sent, nothing of it stays open here once the session is gone.
    const uint64_t deadline = platform::MonotonicMillis() + 5000;
    while (wire::OpenDescriptors() > descriptors && platform::MonotonicMillis() < deadline) usleep(20000);
    EXPECT_LE(wire::OpenDescriptors(), descriptors) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Attacks, FakeServerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

} // namespace
