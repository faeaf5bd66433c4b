#include "zuvstps/session.h"

#include <utility>

#include "platform/ipc.h"
#include "zuvstps/audio.h"

namespace zuvst::ps {

namespace {

constexpr uint8_t kTagNull = 0, kTagSenders = 1, kTagReceivers = 2;

std::mutex g_proxyLock;
std::unordered_map<IUnknown*, ProxyCore*>& LiveProxies()
{
    static auto* map = new std::unordered_map<IUnknown*, ProxyCore*>;
    return *map;
}

} // namespace

// ---- proxies ----

ProxyCore::ProxyCore(std::shared_ptr<Session> session, uint64_t id, const IID& iid)
    : m_session(std::move(session)), m_id(id), m_iid(iid)
{}

ProxyCore::~ProxyCore() = default;

ULONG ProxyCore::ReleaseCore()
{
    // The count falls to zero under the table lock, so that a reply naming this object again either finds
    // the proxy alive or makes a new one.
    std::unique_lock<std::mutex> g(m_session->m_lock);
    const int32_t left = --m_refs;
    if (left > 0) return ULONG(left);
    m_session->m_proxies.erase(m_id);
    const uint32_t owned = m_owned;
    g.unlock();
    m_session->ProxyGone(this, owned);
    delete this;
    return 0;
}

HRESULT ProxyCore::Exchange(uint16_t, std::vector<uint8_t>& message, Incoming* reply)
{
    return m_session->Call(message, reply);
}

ProxyCore* FindProxy(IUnknown* object)
{
    std::lock_guard<std::mutex> g(g_proxyLock);
    auto it = LiveProxies().find(object);
    return it == LiveProxies().end() ? nullptr : it->second;
}

// ---- interface pointers in messages ----

void WriteInterface(Writer& w, CallContext& ctx, IUnknown* object, const IID& iid, bool lend)
{
    if (!object) {
        w.Put(kTagNull);
        return;
    }
    if (const uint64_t peerId = ctx.session->PeerIdOf(object)) {
        w.Put(kTagReceivers); // the peer's own object comes home as itself
        w.Put(peerId);
        return;
    }
    const uint64_t id = lend ? ctx.session->LendObject(object, iid) : ctx.session->ExportObject(object, iid);
    if (!id) {
        w.Put(kTagNull); // the peer holds all it may; it loses its session after this message
        return;
    }
    if (lend) ctx.lent.push_back(id);
    w.Put(kTagSenders);
    w.Put(id);
    w.Put(iid);
}

bool ReadInterface(Reader& r, CallContext& ctx, const IID& iid, IUnknown** out)
{
    *out = nullptr;
    uint8_t tag;
    uint64_t id;
    if (!r.Get(&tag)) return false;
    if (tag == kTagNull) return true;
    if (!r.Get(&id)) return false;
    if (tag == kTagReceivers) {
        // One of ours: what the slot declares, asked of the object itself, whatever it was exported as.
        IUnknown* object = ctx.session->AddRefExport(id, nullptr);
        if (!object) {
            ctx.Refuse(RPC_E_DISCONNECTED); // released, or lent for a call that has returned
            return true;
        }
        void* asked = nullptr;
        const HRESULT hr = object->QueryInterface(iid, &asked);
        object->Release();
        if (FAILED(hr) || !asked)
            ctx.Refuse(E_NOINTERFACE);
        else
            *out = static_cast<IUnknown*>(asked);
        return true;
    }
    IID wire;
    if (tag != kTagSenders || !r.Get(&wire)) return false;
    return ctx.session->ReadProxy(id, wire, iid, out, &ctx);
}

// ---- sessions ----

Session::Session(uint64_t id, uint32_t peerPid) : m_id(id), m_peerPid(peerPid) {}

Session::~Session()
{
    delete m_spareLane.exchange(nullptr);
    delete m_spentLane.exchange(nullptr);
}

bool Session::AddChannel(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Connections that ended are forgotten; a peer may not hold more than kMaxSessionChannels open.
    std::erase_if(m_channels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
    if (m_channels.size() >= kMaxSessionChannels) return false;
    m_channels.push_back(channel);
    return true;
}

bool Session::HasChannel(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& weak : m_channels)
        if (channel && weak.lock() == channel) return true;
    return false;
}

bool Session::HoldsNothing()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_everUsed && m_exports.empty() && m_proxies.empty();
}

uint64_t Session::ExportObject(IUnknown* object, const IID& iid)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_everUsed = true;
    const ExportKey key {object, iid};
    auto found = m_exportIds.find(key);
    if (found != m_exportIds.end()) {
        Export& e = m_exports[found->second];
        if (e.remote == UINT32_MAX) {
            m_overrun = true;
            return 0;
        }
        ++e.remote;
        return found->second;
    }
    if (m_exports.size() >= kMaxSessionObjects) {
        m_overrun = true;
        return 0;
    }
    const uint64_t id = m_nextExport++;
    object->AddRef(); // the table's own, given back once the peer has released every reference it holds
    m_exports[id] = Export {object, iid, 1, nullptr};
    m_exportIds[key] = id;
    return id;
}

uint64_t Session::LendObject(IUnknown* object, const IID& iid)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_everUsed = true;
    if (m_exports.size() >= kMaxSessionObjects) {
        m_overrun = true;
        return 0;
    }
    const uint64_t id = m_nextExport++;
    object->AddRef();
    m_exports[id] = Export {object, iid, 1, nullptr, true};
    return id;
}

void Session::RevokeLent(uint64_t id)
{
    IUnknown* released = nullptr;
    {
        std::unique_lock<std::mutex> g(m_lock);
        auto it = m_exports.find(id);
        if (it != m_exports.end()) {
            released = it->second.object;
            m_exports.erase(it);
        }
        // A use that began before the revocation ends before the lender takes its object back.
        m_lentLeft.wait(g, [&] { return m_lentInUse.find(id) == m_lentInUse.end(); });
    }
    if (released) released->Release();
    CloseIfIdle();
}

IUnknown* Session::EnterExport(uint64_t id, IID* iid, bool* lent)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_exports.find(id);
    if (it == m_exports.end()) return nullptr;
    *iid = it->second.iid;
    *lent = it->second.lent;
    if (*lent) ++m_lentInUse[id];
    it->second.object->AddRef();
    return it->second.object;
}

void Session::LeaveExport(uint64_t id)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_lentInUse.find(id);
        if (it == m_lentInUse.end() || --it->second != 0) return;
        m_lentInUse.erase(it);
    }
    m_lentLeft.notify_all();
}

IUnknown* Session::AddRefExport(uint64_t id, IID* iid)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_exports.find(id);
    if (it == m_exports.end()) return nullptr;
    if (iid) *iid = it->second.iid;
    it->second.object->AddRef();
    return it->second.object;
}

void Session::ReleaseExport(uint64_t id, uint32_t count)
{
    IUnknown* released = nullptr;
    std::shared_ptr<AudioTarget> audio;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_exports.find(id);
        if (it == m_exports.end()) return; // a peer that miscounts harms only its own objects
        Export& e = it->second;
        e.remote = count >= e.remote ? 0 : e.remote - count;
        if (e.remote != 0) return;
        released = e.object;
        audio = std::move(e.audio);
        // A lent export is not listed: the entry of its object, if any, is another export's.
        auto listed = m_exportIds.find(ExportKey {e.object, e.iid});
        if (listed != m_exportIds.end() && listed->second == id) m_exportIds.erase(listed);
        m_exports.erase(it);
    }
    if (audio) audio->Stop();
    released->Release();
    CloseIfIdle();
}

bool Session::ReadProxy(uint64_t id, const IID& wireIid, const IID& wanted, IUnknown** out, CallContext* ctx)
{
    *out = nullptr;
    std::unique_lock<std::mutex> g(m_lock);
    m_everUsed = true;
    auto it = m_proxies.find(id);
    bool fits;
    if (it != m_proxies.end()) {
        // An id stands for one object of one interface: a peer that names it as another is refused.
        fits = it->second->m_iid == wireIid && ProxyAnswers(wireIid, wanted);
        if (fits) {
            ++it->second->m_owned;
            it->second->AddRefCore();
            *out = it->second->m_self;
            return true;
        }
    } else {
        if (m_proxies.size() >= kMaxSessionObjects) {
            g.unlock();
            GiveUp();
            return false;
        }
        fits = IsMarshalled(wireIid) && ProxyAnswers(wireIid, wanted);
        IUnknown* pointer = nullptr;
        ProxyCore* core = fits ? MakeProxy(wireIid, shared_from_this(), id, &pointer) : nullptr;
        if (core) {
            m_proxies[id] = core;
            {
                std::lock_guard<std::mutex> p(g_proxyLock);
                LiveProxies()[pointer] = core;
            }
            *out = pointer;
            return true;
        }
    }
    g.unlock();
    SendRelease(id, 1); // the reference the peer counted for us goes straight back
    if (ctx) ctx->Refuse(fits ? E_OUTOFMEMORY : E_NOINTERFACE);
    return true;
}

uint64_t Session::PeerIdOf(IUnknown* object)
{
    ProxyCore* core = FindProxy(object);
    return core && core->GetSession() == this ? core->Id() : 0;
}

void Session::ProxyGone(ProxyCore* proxy, uint32_t owned)
{
    {
        std::lock_guard<std::mutex> p(g_proxyLock);
        LiveProxies().erase(proxy->m_self);
    }
    if (!Dead()) SendRelease(proxy->Id(), owned);
    CloseIfIdle();
}

void Session::SendRelease(uint64_t id, uint32_t count)
{
    // A release waits for the peer to have let go, as one in this process would: what the object held
    // (a host's master, say) is given back before the caller goes on.
    std::vector<uint8_t> message;
    StartMessage(&message, MessageKind::Release, 0, 0, id, 0, count);
    Incoming reply;
    Call(message, &reply);
}

HRESULT Session::Call(std::vector<uint8_t>& message, Incoming* reply, int passFd)
{
    if (Dead()) return RPC_E_DISCONNECTED;
    auto* header = reinterpret_cast<MessageHeader*>(message.data());
    header->callId = NextCallId();
    return Exchange(message, reply, passFd);
}

void Session::AttachAudio(const std::shared_ptr<Channel>&, int fd, bool, HRESULT* status)
{
    platform::CloseFd(fd);
    *status = E_INVALIDARG;
}

void Session::Dispatch(const std::shared_ptr<Channel>& channel, Incoming& m)
{
    const MessageKind kind = MessageKind(m.header.kind);
    std::vector<uint8_t> reply;
    if (kind == MessageKind::Release) {
        ReleaseExport(m.header.objectId, m.header.count);
        StartMessage(&reply, MessageKind::Reply, 0, m.header.callId, m.header.objectId);
        channel->Send(reply);
        return;
    }
    if (kind == MessageKind::AttachAudio) {
        HRESULT status = E_INVALIDARG;
        if (m.fd >= 0) AttachAudio(channel, std::exchange(m.fd, -1), m.header.count != 0, &status);
        platform::CloseFd(m.fd);
        StartMessage(&reply, MessageKind::Reply, 0, m.header.callId, m.header.objectId, status);
        channel->Send(reply);
        return;
    }
    if (kind != MessageKind::Call) {
        channel->Shutdown();
        return;
    }
    // Calls nested in calls on this thread: each holds a stack of the peer's making.
    thread_local int t_depth = 0;
    IID iid;
    bool lent = false;
    IUnknown* object = t_depth < kMaxCallDepth ? EnterExport(m.header.objectId, &iid, &lent) : nullptr;
    StartMessage(&reply, MessageKind::Reply, m.header.slot, m.header.callId, m.header.objectId);
    // An object released meanwhile (or lent for a call that has returned) has left its clients.
    HRESULT status = t_depth < kMaxCallDepth ? RPC_E_DISCONNECTED : kCallRejected;
    if (object) {
        Writer w(&reply);
        Reader r(m.body.data(), m.body.size());
        CallContext ctx {this};
        ++t_depth;
        OrderWithCalls();
        const bool served = ServeSlot(iid, object, m.header.slot, r, w, ctx, &status);
        OrderWithCalls();
        --t_depth;
        object->Release();
        if (lent) LeaveExport(m.header.objectId);
        if (!served) {
            channel->Shutdown(); // a request that does not fit its slot ends that connection only
            return;
        }
    }
    reinterpret_cast<MessageHeader*>(reply.data())->status = status;
    channel->Send(reply);
    bool overrun;
    {
        std::lock_guard<std::mutex> g(m_lock);
        overrun = m_overrun;
    }
    if (overrun) GiveUp();
}

void Session::Terminate()
{
    if (m_dead.exchange(true)) return;
    std::vector<Export> exports;
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [id, e] : m_exports) exports.push_back(std::move(e));
        m_exports.clear();
        m_exportIds.clear();
        for (auto& weak : m_channels)
            if (auto c = weak.lock()) channels.push_back(c);
    }
    if (m_callback) m_callback->Shutdown();
    for (auto& c : channels) c->Shutdown();
    OnLost();
    // What the peer held is released here: its references went with it.
    for (Export& e : exports) {
        if (e.audio) e.audio->Stop();
        e.object->Release();
    }
    OnEnded();
}

} // namespace zuvst::ps
