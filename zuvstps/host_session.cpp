#include "zuvstps/host_session.h"

#include <algorithm>
#include <thread>

#include "platform/ipc.h"
#include "platform/thread_owned.h"
#include "zuvstps/call_limit.h"

namespace zuvst::ps {

namespace {

// Each thread calls through a connection of its own, so that it alone reads the answers.
struct ThreadChannels {
    std::unordered_map<uint64_t, std::shared_ptr<Channel>> bySession;
};

// The host's side of a handshake: says hello and takes the server's welcome, within five seconds.
bool Greet(Channel& channel, const HelloRecord& record, WelcomeRecord* w)
{
    std::vector<uint8_t> hello;
    StartMessage(&hello, MessageKind::Hello, 0, 0, 0);
    Writer(&hello).Put(record);
    Incoming welcome;
    if (!channel.Send(hello) || !channel.Receive(&welcome, 5000) ||
        welcome.header.kind != uint16_t(MessageKind::Welcome) || welcome.body.size() != sizeof(*w))
        return false;
    std::memcpy(w, welcome.body.data(), sizeof(*w));
    return w->magic == kProtocolMagic && w->version == kProtocolVersion;
}

} // namespace

HostSession::HostSession(uint64_t id, std::string path, uint32_t peerPid)
    : Session(id, peerPid), m_path(std::move(path))
{
    if (peerPid) m_peerWatch = platform::OpenProcessWatch(peerPid);
}

HostSession::~HostSession() { platform::CloseFd(m_peerWatch); }

std::shared_ptr<Channel> HostSession::ThreadChannel()
{
    ThreadChannels* channels = platform::ThreadOwned<ThreadChannels>::Get();
    if (!channels) return nullptr;
    auto& mine = channels->bySession;
    auto it = mine.find(Id());
    if (it != mine.end() && !it->second->Broken()) return it->second;
    // Connections of sessions that ended are dropped as new ones are made.
    for (auto j = mine.begin(); j != mine.end();) j = j->second->Broken() ? mine.erase(j) : std::next(j);
    const int fd = platform::ConnectTo(m_path);
    if (fd < 0) return nullptr;
    auto channel = std::make_shared<Channel>(fd);
    channel->WatchPeerProcess(m_peerWatch);
    WelcomeRecord w {};
    if (!Greet(*channel, MakeHello(kRoleJoin, Id(), IID {}), &w) || w.status != S_OK || w.session != Id() ||
        !AddChannel(channel))
        return nullptr;
    mine[Id()] = channel;
    return channel;
}

HRESULT HostSession::Exchange(std::vector<uint8_t>& message, Incoming* reply, int passFd)
{
    const uint32_t limit = ThreadCallTimeLimit();
    const uint64_t deadline = limit == kNoCallTimeLimit ? UINT64_MAX : platform::MonotonicMillis() + limit;
    const auto left = [&]() -> uint32_t {
        if (deadline == UINT64_MAX) return platform::kInfinite;
        const uint64_t now = platform::MonotonicMillis();
        return now >= deadline ? 0 : uint32_t(std::min<uint64_t>(deadline - now, platform::kInfinite - 1));
    };
    // Past the limit the server is no longer trusted to answer at all: it goes, with its session.
    const auto timedOut = [&] {
        GiveUp();
        return RPC_E_TIMEOUT;
    };
    auto channel = ThreadChannel();
    if (!channel) return RPC_E_DISCONNECTED;
    const uint32_t callId = reinterpret_cast<MessageHeader*>(message.data())->callId;
    if (!channel->Send(message, passFd, left())) return channel->Broken() || Dead() ? RPC_E_DISCONNECTED : timedOut();
    // This thread alone reads its connection: the answer, or the server's calls made inside this call.
    for (;;) {
        Incoming m;
        if (!channel->Receive(&m, left())) {
            // A server that sends what no message may is no longer trusted with anything.
            if (channel->Malformed()) GiveUp();
            return channel->Broken() || Dead() ? RPC_E_DISCONNECTED : timedOut();
        }
        if (m.header.kind == uint16_t(MessageKind::Reply)) {
            if (m.header.callId != callId) {
                channel->Shutdown(); // an answer to nothing we asked
                return RPC_E_DISCONNECTED;
            }
            *reply = std::move(m);
            return S_OK;
        }
        Dispatch(channel, m);
    }
}

void HostSession::ServeCallbacks()
{
    auto channel = CallbackChannel();
    for (;;) {
        Incoming m;
        if (!channel->Receive(&m, platform::kInfinite)) break;
        if (m.header.kind == uint16_t(MessageKind::Reply)) break; // this connection's own calls nest inside
        Dispatch(channel, m);
    }
    // A server that ended (a crash, a kill, a plug-in's _exit) could not remove its socket file: it goes
    // here, as soon as the server is reaped or before. Its end follows the end of its connections closely.
    if (!m_released.load() && m_peerWatch >= 0 && platform::WaitReadable(m_peerWatch, 250))
        platform::RemoveSocketFile(m_path);
    Terminate();
}

void HostSession::CloseIfIdle()
{
    // The session ends once neither side holds anything of the other: the server then sees the connection
    // end and forgets the session.
    if (!HoldsNothing()) return;
    m_released.store(true);
    if (auto channel = CallbackChannel()) channel->Shutdown();
}

void HostSession::GiveUp()
{
    // The process first: a server that is gone can no longer answer anything, so nothing waits on it. An
    // ended server leaves its socket file behind: it goes with it.
    if (platform::EndWatchedProcess(m_peerWatch)) platform::RemoveSocketFile(m_path);
    Terminate();
}

bool HostSession::PeerEnded() const { return m_peerWatch >= 0 && platform::WaitReadable(m_peerWatch, 0); }

// ---- connecting ----

HRESULT ConnectClassObject(const CLSID& clsid, const IID& iid, void** ppv, uint32_t* serverPid)
{
    constexpr HRESULT kClassNotRegistered = ZU_HR(0x80040154);
    if (ppv) *ppv = nullptr;
    if (serverPid) *serverPid = 0;
    if (!ppv) return E_INVALIDARG;
    const std::string path = platform::RendezvousPath(GuidText(clsid));
    if (path.empty()) return E_FAIL;
    bool refused = false;
    const int fd = platform::ConnectTo(path, &refused);
    if (fd < 0) {
        // A socket file nobody listens at is what a server that ended left behind.
        if (refused) platform::RemoveSocketFile(path);
        return kClassNotRegistered;
    }
    auto channel = std::make_shared<Channel>(fd);
    WelcomeRecord w {};
    if (!Greet(*channel, MakeHello(kRoleOpen, 0, iid), &w)) return RPC_E_DISCONNECTED;
    if (FAILED(w.status)) return w.status;
    // The process id is the one the kernel reports for the other end, never only what the server says: it
    // is the process ended when the session is given up.
    uint32_t peerPid = 0;
    if (!platform::PeerCredentials(fd, nullptr, &peerPid) || peerPid != w.pid) return RPC_E_DISCONNECTED;
    auto session = std::make_shared<HostSession>(w.session, path, w.pid);
    channel->WatchPeerProcess(session->PeerWatch());
    session->SetCallbackChannel(channel);
    IUnknown* object = nullptr;
    if (!session->ReadProxy(w.object, iid, iid, &object, nullptr) || !object) {
        session->Terminate();
        return E_NOINTERFACE;
    }
    try {
        std::thread([session] { session->ServeCallbacks(); }).detach();
    } catch (...) {
        object->Release();
        session->Terminate();
        return E_OUTOFMEMORY;
    }
    *ppv = object;
    if (serverPid) *serverPid = w.pid;
    return S_OK;
}

} // namespace zuvst::ps
