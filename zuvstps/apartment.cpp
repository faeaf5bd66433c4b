/*
 * Runs the server's apartment: one thread polls a wake signal, the listening socket of each
 * registered class object, added watches and connections, then runs the thread's queued messages
 * and posted work. Peers of the same user are accepted, must send a Hello within the handshake
 * deadline, and either open a session, whose connection then goes to a detached reader thread that
 * posts its calls back here, or join an existing one and stay in this poll. Bytes a channel could
 * not write at once are queued under m_postLock and flushed when the poll reports room. Served
 * calls may nest further pumps, so PumpOnce works from copies of its lists.
 */
#include "zuvstps/apartment.h"

#include <random>
#include <thread>

#include "platform/sync.h"

namespace zuvst::ps {

namespace {
// A connection whose handshake has not completed this many milliseconds after Accept is closed by
// PumpOnce.
constexpr uint32_t kHandshakeMs = 2000;

// Zero is redrawn, so a returned id is never 0; the generator is seeded once and keeps its state
// across calls.
uint64_t NewSessionId()
{
    static std::mt19937_64 generator {std::random_device {}()};
    uint64_t id = 0;
    while (id == 0) id = generator();
    return id;
}
} // namespace

Apartment& Apartment::Get()
{
    static Apartment* apartment = new Apartment; // threads may still post while statics are torn down
    return *apartment;
}

void Apartment::Enter()
{
    // m_thread is set only by the first call; a later call from any thread returns at once.
    if (m_thread) return;
    m_thread = platform::CurrentThreadId();
    // Posted and sent messages wake the poll, as the probe worker and the lifetime rule use them.
    platform::SetMessageQueueWake([this] { m_wake.Notify(); });
}

// False on every thread until Enter has run, since m_thread stays 0 until then.
bool Apartment::IsApartmentThread() const { return m_thread != 0 && platform::CurrentThreadId() == m_thread; }

HRESULT Apartment::RegisterClassObject(const CLSID& clsid, IUnknown* object, uint32_t* cookie)
{
    // Cleared first so every failure leaves 0; issued cookies start at 1, so 0 never names a
    // registration.
    if (cookie) *cookie = 0;
    if (!object) return E_INVALIDARG;
    const std::string path = platform::RendezvousPath(GuidText(clsid));
    if (path.empty()) return E_FAIL;
    const int listener = platform::ListenAt(path);
    if (listener < 0) return E_FAIL;
    // The apartment keeps this reference until RevokeClassObject releases it.
    object->AddRef();
    const uint32_t id = m_nextCookie++;
    m_classes.push_back(ClassEntry {id, clsid, object, listener, path});
    if (cookie) *cookie = id;
    // A poll already waiting wakes and includes the new listener in its next round.
    m_wake.Notify();
    return S_OK;
}

HRESULT Apartment::RevokeClassObject(uint32_t cookie)
{
    // An unknown cookie gives E_INVALIDARG. Connections already accepted for this cookie stay;
    // their Hello then finds no class object and is refused.
    for (auto it = m_classes.begin(); it != m_classes.end(); ++it) {
        if (it->cookie != cookie) continue;
        platform::RemoveSocketFile(it->path);
        platform::CloseFd(it->listener);
        platform::RemoveRendezvousIfEmpty();
        it->object->Release();
        m_classes.erase(it);
        return S_OK;
    }
    return E_INVALIDARG;
}

void Apartment::AddWatch(int fd, std::function<void()> onReadable)
{
    // Duplicates are kept; RemoveWatch drops only the first entry for a descriptor.
    m_watches.emplace_back(fd, std::move(onReadable));
}

void Apartment::RemoveWatch(int fd)
{
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it)
        if (it->first == fd) {
            m_watches.erase(it);
            return;
        }
}

void Apartment::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> g(m_postLock);
        m_posted.push_back(std::move(work));
    }
    m_wake.Notify();
}

// One item is taken at a time under the lock and run unlocked, so work may Post more; those run in
// this same loop before it returns.
void Apartment::RunPosted()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(m_postLock);
            if (m_posted.empty()) return;
            work = std::move(m_posted.front());
            m_posted.pop_front();
        }
        work();
    }
}

void Apartment::RunMessageLoop()
{
    // m_quit is set only by the quit message seen in PumpOnce, so this waits without a timeout
    // until then.
    Enter();
    while (!m_quit) PumpOnce(platform::kInfinite);
}

void Apartment::Accept(const ClassEntry& entry)
{
    const int fd = platform::AcceptFrom(entry.listener);
    if (fd < 0) return;
    // Starts at a value a failed credential read cannot match against the current user.
    uint32_t uid = ~0u;
    // Only our own user may reach our objects.
    if (!platform::PeerCredentials(fd, &uid, nullptr) || uid != platform::CurrentUserId()) {
        platform::CloseFd(fd);
        return;
    }
    auto channel = std::make_shared<Channel>(fd);
    // This thread never waits for a peer to read: what a connection cannot take now is sent as it can.
    channel->SetQueued([this](const std::shared_ptr<Channel>& queued) {
        {
            std::lock_guard<std::mutex> g(m_postLock);
            m_outgoing.push_back(queued);
        }
        m_wake.Notify();
    });
    // No session yet: PumpOnce treats the first messages as the handshake and enforces the
    // deadline.
    m_connections.push_back(Connection {channel, nullptr, entry.cookie, platform::MonotonicMillis() + kHandshakeMs});
}

Apartment::HandshakeOutcome Apartment::Handshake(Connection& c, Incoming& m)
{
    HelloRecord hello {};
    // The body must be exactly one HelloRecord; anything else is refused without a reply.
    if (m.header.kind != uint16_t(MessageKind::Hello) || m.body.size() != sizeof(hello))
        return HandshakeOutcome::Refused;
    std::memcpy(&hello, m.body.data(), sizeof(hello));
    if (!HelloMatches(hello)) return HandshakeOutcome::Refused;
    uint32_t peerPid = 0;
    // The result is not checked; peerPid stays 0 when credentials cannot be read.
    platform::PeerCredentials(c.channel->Fd(), nullptr, &peerPid);
    WelcomeRecord welcome {kProtocolMagic, kProtocolVersion, S_OK, platform::CurrentProcessId(), 0, 0};
    std::vector<uint8_t> reply;
    StartMessage(&reply, MessageKind::Welcome, 0, 0, 0);
    if (hello.role == kRoleJoin) {
        // Another connection of a session: from the same process that opened it.
        for (auto& s : m_sessions)
            if (s->Id() == hello.session && s->PeerPid() == peerPid && !s->Dead()) c.session = s;
        if (!c.session || !c.session->AddChannel(c.channel)) {
            c.session = nullptr;
            return HandshakeOutcome::Refused;
        }
        welcome.session = c.session->Id();
        Writer(&reply).Put(welcome);
        if (!c.channel->Send(reply)) return HandshakeOutcome::Refused;
        return HandshakeOutcome::Joined;
    }
    IUnknown* classObject = nullptr;
    for (auto& e : m_classes)
        if (e.cookie == c.cookie) classObject = e.object;
    // No Welcome is sent here; the connection is simply closed.
    if (!classObject) return HandshakeOutcome::Refused; // revoked meanwhile
    void* wanted = nullptr;
    // QueryInterface is asked only for interfaces IsMarshalled accepts; others get E_NOINTERFACE
    // in the Welcome.
    welcome.status = IsMarshalled(hello.requested) ? classObject->QueryInterface(hello.requested, &wanted)
                                                   : E_NOINTERFACE;
    if (FAILED(welcome.status)) {
        Writer(&reply).Put(welcome);
        // Sent without checking the result: the connection is closed either way.
        c.channel->Send(reply);
        return HandshakeOutcome::Refused;
    }
    auto session = std::make_shared<ServerSession>(NewSessionId(), peerPid);
    session->SetCallbackChannel(c.channel);
    welcome.session = session->Id();
    welcome.object = session->ExportObject(static_cast<IUnknown*>(wanted), hello.requested);
    // Drops the reference QueryInterface returned, after the object was exported.
    static_cast<IUnknown*>(wanted)->Release();
    Writer(&reply).Put(welcome);
    if (!c.channel->Send(reply)) {
        session->Terminate();
        return HandshakeOutcome::Refused;
    }
    // Recorded only after the Welcome went out, so a failed send leaves no session behind.
    m_sessions.push_back(session);
    // The callback connection is read by a thread of its own: answers to the calls of threads other than
    // this one must arrive while this thread is busy; calls it carries are handed over to this thread.
    auto channel = c.channel;
    try {
        // The thread holds shared pointers to the session and channel, keeping both alive after
        // PumpOnce drops the connection; when Receive fails it posts Terminate to this thread.
        std::thread([this, session, channel] {
            for (;;) {
                Incoming in;
                if (!channel->Receive(&in, platform::kInfinite)) break;
                if (in.header.kind == uint16_t(MessageKind::Reply)) {
                    session->DeliverReply(std::move(in));
                    continue;
                }
                auto shared = std::make_shared<Incoming>(std::move(in));
                Post([this, session, channel, shared] { Serve(channel, session, *shared); });
            }
            Post([session] { session->Terminate(); });
        }).detach();
    } catch (...) {
        session->Terminate();
    }
    return HandshakeOutcome::HandedOver;
}

void Apartment::Serve(const std::shared_ptr<Channel>& channel, const std::shared_ptr<ServerSession>& session,
                      Incoming& m)
{
    // Calls posted by a reader thread may run after their session has ended.
    if (session->Dead()) return;
    // Saved and restored because Dispatch may pump again and serve another connection's call;
    // CurrentChannel names the innermost one.
    auto outer = m_current;
    m_current = channel;
    session->Dispatch(channel, m);
    m_current = outer;
}

void Apartment::SessionEnded(ServerSession* session)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        if (it->get() == session) {
            auto keep = *it; // the session may be freed by this erase otherwise
            m_sessions.erase(it);
            for (auto& c : m_connections)
                if (c.session.get() == session) c.channel->Shutdown();
            if (m_sessionEnded) m_sessionEnded();
            return;
        }
}

void Apartment::PumpOnce(uint32_t timeoutMs)
{
    Enter();
    // Layout of fds and ready: index 0 the wake signal, then listeners, watches, connections, then
    // channels polled for room to write.
    std::vector<int> fds {m_wake.Fd()};
    const size_t firstClass = fds.size();
    for (auto& e : m_classes) fds.push_back(e.listener);
    const size_t firstWatch = fds.size();
    for (auto& w : m_watches) fds.push_back(w.first);
    const size_t firstConnection = fds.size();
    uint64_t nextDeadline = UINT64_MAX;
    for (auto& c : m_connections) {
        fds.push_back(c.channel->Fd());
        // Only connections still in their handshake set the poll's timeout.
        if (!c.session) nextDeadline = std::min(nextDeadline, c.deadline);
    }
    // Counts as polled: work run later in this round may change the lists, and ready only covers
    // these entries.
    const size_t classCount = m_classes.size(), watchCount = m_watches.size(), connectionCount = m_connections.size();
    // Connections with answers waiting: watched for room to write.
    std::vector<std::shared_ptr<Channel>> outgoing;
    {
        std::lock_guard<std::mutex> g(m_postLock);
        outgoing.swap(m_outgoing);
    }
    std::vector<bool> writable(fds.size(), false);
    // A channel whose Flush reports nothing left is not polled for writing and leaves the queue.
    for (auto& channel : outgoing)
        if (channel->Flush()) {
            fds.push_back(channel->Fd());
            writable.push_back(true);
        }
    uint32_t wait = timeoutMs;
    if (nextDeadline != UINT64_MAX) {
        const uint64_t now = platform::MonotonicMillis();
        // For example a 1000 ms timeout with a handshake due in 300 ms waits 300 ms; a deadline
        // already past waits 0.
        wait = std::min<uint64_t>(wait, nextDeadline > now ? nextDeadline - now : 0);
    }
    std::vector<bool> ready;
    platform::PollReadable(fds, wait, &ready, &writable);
    // Flushed again after the poll; channels still holding bytes go back to m_outgoing for the
    // next round.
    for (auto& channel : outgoing)
        if (channel->Flush()) {
            std::lock_guard<std::mutex> g(m_postLock);
            m_outgoing.push_back(channel);
        }

    if (ready[0]) m_wake.Drain();
    // Messages of the thread's own queue: the quit message, and calls other threads send.
    platform::Message msg;
    // Every queued message is removed; only the quit message has an effect here.
    while (platform::PeekMessage(&msg, true))
        if (msg.message == platform::kMsgQuit) m_quit = true;
    RunPosted();

    // Clipped to both the count at poll time and the current size, so ready is never indexed past
    // what was polled.
    std::vector<ClassEntry> classes(m_classes.begin(), m_classes.begin() + std::min(classCount, m_classes.size()));
    for (size_t i = 0; i < classes.size(); ++i)
        if (ready[firstClass + i]) Accept(classes[i]);
    std::vector<std::pair<int, std::function<void()>>> watches(
        m_watches.begin(), m_watches.begin() + std::min(watchCount, m_watches.size()));
    for (size_t i = 0; i < watches.size(); ++i)
        if (ready[firstWatch + i]) watches[i].second();

    // Connections are handled from a copy: a call served here may accept, close or nest further pumps.
    std::vector<Connection> connections(m_connections.begin(), m_connections.begin() + connectionCount);
    const uint64_t now = platform::MonotonicMillis();
    std::vector<std::shared_ptr<Channel>> closed;
    for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        if (!ready[firstConnection + i]) {
            if (!c.session && now >= c.deadline) closed.push_back(c.channel); // no handshake in time
            continue;
        }
        std::vector<Incoming> messages;
        const bool open = c.channel->ReceiveAvailable(&messages);
        for (Incoming& m : messages) {
            if (!c.session) {
                // The handshake decides the live entry's fate: joined to a session it stays in this poll;
                // an opened session's connection goes to its reader thread; anything else is dropped.
                HandshakeOutcome outcome = HandshakeOutcome::Refused;
                // The handshake runs on the live entry so its session sticks in m_connections; the
                // copy is updated so later messages of this batch are served.
                for (auto& live : m_connections)
                    if (live.channel == c.channel) {
                        outcome = Handshake(live, m);
                        c.session = live.session;
                    }
                // A Joined connection serves the rest of its batch; a refused or handed-over one
                // is closed and the rest is skipped.
                if (outcome != HandshakeOutcome::Joined) {
                    closed.push_back(c.channel);
                    break;
                }
                continue;
            }
            if (m.header.kind == uint16_t(MessageKind::Reply)) {
                c.session->DeliverReply(std::move(m));
                continue;
            }
            Serve(c.channel, c.session, m);
        }
        // Peer closed or channel broken: dropped after this round.
        if (!open || c.channel->Broken()) closed.push_back(c.channel);
    }
    // Only the first entry per channel is removed; a handed-over channel lives on in its reader
    // thread.
    for (auto& channel : closed) {
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
            if (it->channel == channel) {
                m_connections.erase(it);
                break;
            }
    }
}

} // namespace zuvst::ps
