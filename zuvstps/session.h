// What both sides of a session share: the object table with the peer's reference counts, the proxies of the
// peer's objects, calls and their answers, and the end of a session when its peer is lost. Each side's own
// part is in host_session.h and server_session.h; connections are in channel.h.
#ifndef ZUVST_ZUVSTPS_SESSION_H
#define ZUVST_ZUVSTPS_SESSION_H

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zuvstps/channel.h"
#include "zuvstps/kinds.h"

namespace zuvst::ps {

class AudioLane;
class AudioTarget;
class Session;

// Host side: one block of audio in flight on the calling thread's lane (audio.cpp).
struct AudioCall {
    AudioLane* lane = nullptr;
    AudioBulk bulk;
};

// What every proxy holds: its session, the peer's object id and the references it owns there. Made by
// Session::ReadProxy and listed in its session's table until the last local reference goes; then it hands
// the peer's references back (ProxyGone) and deletes itself. It keeps its session alive.
// Counts: m_refs is the callers' references, taken and dropped on any thread (it reaches 0 under the table
// lock, so that a reply naming the object again finds the proxy alive or makes a new one); m_owned is the
// peer's count for this side, one per time the id arrived, handed back in one Release.
// Threads: any; a block of audio at a time per proxy (m_audioBusy).
class ProxyCore {
public:
    ProxyCore(std::shared_ptr<Session> session, uint64_t id, const IID& iid);
    virtual ~ProxyCore();
    ULONG AddRefCore() { return ULONG(++m_refs); }
    ULONG ReleaseCore();
    uint64_t Id() const { return m_id; }
    Session* GetSession() const { return m_session.get(); }

    template <class SlotT> HRESULT InvokeSocket(uint16_t slot, const typename SlotT::Args& args);
    template <class SlotT> HRESULT InvokeAudio(uint16_t slot, const typename SlotT::Args& args);
    // Makes a lane ready on the calling thread for the next thread that sends a block without one (an audio
    // thread then attaches nothing over its socket): room for bulkBytes of samples and events.
    HRESULT PrepareAudio(size_t bulkBytes);

private:
    friend class Session;
    friend ProxyCore* MakeProxy(const IID&, std::shared_ptr<Session>, uint64_t, IUnknown**);
    HRESULT Exchange(uint16_t slot, std::vector<uint8_t>& message, Incoming* reply);
    // The calling thread's lane, with room for bulkBytes of samples; refuses a second block of this effect
    // while one is under way. EndAudio follows every successful BeginAudio, also when the thread is ended
    // inside the block (the lane itself goes with the thread).
    HRESULT BeginAudio(size_t bulkBytes, AudioCall* call);
    HRESULT ExchangeAudio(AudioCall& call, std::vector<uint8_t>& message, Incoming* reply);
    void EndAudio();
    std::shared_ptr<Session> m_session;
    const uint64_t m_id;
    const IID m_iid;
    IUnknown* m_self = nullptr; // the interface pointer callers hold
    std::atomic<int32_t> m_refs {1};
    uint32_t m_owned = 1;                  // remote references, guarded by the session's table lock
    std::atomic<bool> m_audioBusy {false}; // one block at a time per effect, without a lock
};

// Generated per interface (proxies.cpp).
ProxyCore* MakeProxy(const IID& iid, std::shared_ptr<Session> session, uint64_t id, IUnknown** asInterface);
bool ServeSlot(const IID& iid, IUnknown* object, uint16_t slot, Reader& r, Writer& w, CallContext& c, HRESULT* status);
bool IsAudioSlot(const IID& iid, uint16_t slot);
bool IsMarshalled(const IID& iid);
// Whether the proxy of an interface answers wanted by itself (the interface or one it inherits).
bool ProxyAnswers(const IID& proxyIid, const IID& wanted);

// What one peer can make the other hold or do: objects it can make this side export or proxy, and calls
// nested inside calls. A peer past the first two loses its session; a call past the depth is refused.
constexpr size_t kMaxSessionObjects = 16384;
constexpr int kMaxCallDepth = 64;
constexpr size_t kMaxSessionChannels = 1024;         // a connection per calling thread of the host
constexpr HRESULT kCallRejected = ZU_HR(0x80010001); // RPC_E_CALL_REJECTED

// A session: one host process's dealings with one server, as one side sees them. It holds the object table
// both sides keep (the objects this side exports to the peer, with the references the peer holds on each,
// and the proxies of the peer's objects), the connections of the session, and its end. HostSession
// (host_session.h) and ServerSession (server_session.h) add how a call reaches the peer on their side and
// what giving up a peer means there.
// Owned through shared pointers: by its side's keeper (the host's callback thread, the server's apartment),
// by every proxy of it, by audio lanes and by threads inside its calls. When the peer is lost it is
// Terminate()d, which gives back every export and shuts every connection; the object itself goes with the
// last of its owners.
// Threads: every public member may be called from any thread. The table is guarded by m_lock, which is
// never held while a call is served, a message is sent or the peer is waited for.
class Session : public std::enable_shared_from_this<Session> {
public:
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint64_t Id() const { return m_id; }
    uint32_t PeerPid() const { return m_peerPid; }
    bool Dead() const { return m_dead.load(); }

    // The connection that serves calls made by the peer outside any call of ours, and releases. Set once,
    // before the session is shared.
    void SetCallbackChannel(std::shared_ptr<Channel> channel) { m_callback = std::move(channel); }
    // False when the session has as many connections as it may.
    bool AddChannel(const std::shared_ptr<Channel>& channel);

    // Object table.
    // 0 when the peer holds as many objects as it may (the session is then given up after the message).
    uint64_t ExportObject(IUnknown* object, const IID& iid);
    // An export for one call: its own id, revoked by RevokeLent once the call has returned, after any use
    // of it being served has ended.
    uint64_t LendObject(IUnknown* object, const IID& iid);
    void RevokeLent(uint64_t id);
    IUnknown* AddRefExport(uint64_t id, IID* iid); // null when there is no such export
    void ReleaseExport(uint64_t id, uint32_t count);
    // A proxy of the peer's object id, exported by it as wireIid, handed out as wanted. False: the peer
    // made more objects than it may. True with *out null and ctx refused: not of the wanted kind.
    bool ReadProxy(uint64_t id, const IID& wireIid, const IID& wanted, IUnknown** out, CallContext* ctx);
    // The peer's id of a proxy that belongs to this session; 0 otherwise.
    uint64_t PeerIdOf(IUnknown* object);
    void ProxyGone(ProxyCore* proxy, uint32_t owned);

    // A call on the peer's object: sends the message and waits for its reply, serving the peer's calls that
    // arrive meanwhile as the rules of the calling thread's side say.
    HRESULT Call(std::vector<uint8_t>& message, Incoming* reply, int passFd = -1);
    // Handles a Call, Release or AttachAudio that arrived on channel, on the thread that serves it.
    void Dispatch(const std::shared_ptr<Channel>& channel, Incoming& message);
    // The peer is lost (or the session is done): every export released, every wait ended, later calls fail.
    // Any thread, any number of times; the first does the work.
    void Terminate();
    // Gives the session up because its peer broke its rules or ran out of time: the session is lost (every
    // waiter wakes, later calls answer RPC_E_DISCONNECTED) and, on the host side, the server process is
    // ended, with the other effects it serves this host. Any thread, any number of times.
    virtual void GiveUp() = 0;
    // Host side: the server's process has ended (whatever still holds its sockets). Any thread, no wait.
    virtual bool PeerEnded() const { return false; }

    // An effect's calls on the serving thread and its blocks on an audio thread follow one another because
    // the host waits for each before it makes the next, through the other process; this orders them in this
    // process too (each side passes here before and after its part).
    void OrderWithCalls() { m_callOrder.fetch_add(1, std::memory_order_acq_rel); }

    // Host side, lanes handed between threads without a lock (audio.cpp): a lane made ready on one thread for
    // the next thread that sends this session a block with none that fits (the audio thread then takes it
    // and attaches nothing over its socket), and a lane an audio thread gives back to be let go of off it.
    void OfferLane(AudioLane* lane);
    AudioLane* TakeLane(size_t bulkBytes);
    void GiveBackLane(std::unique_ptr<AudioLane> lane);

protected:
    Session(uint64_t id, uint32_t peerPid);

    // One object this side exports to the peer, under one id.
    struct Export {
        // The reference the table holds for the peer: taken when the export is made, given back (outside
        // the lock) when it goes.
        IUnknown* object;
        // The interface it went out as: calls on the id are served as this interface.
        IID iid;
        // References the peer holds: one for each time the id went out in a message, counted down by its
        // Release messages. The export goes when it reaches 0, or when the session ends.
        uint32_t remote;
        // Server side: how audio threads reach the effect; made on first use, stopped before the object is
        // given back.
        std::shared_ptr<AudioTarget> audio;
        // Made for one call (LendObject): not in m_exportIds, taken back by RevokeLent when the call returns.
        bool lent = false;
    };
    // An export's identity: the object and the interface it went out as (one id for the pair).
    struct ExportKey {
        IUnknown* object;
        IID iid;
        friend bool operator<(const ExportKey& a, const ExportKey& b)
        {
            if (a.object != b.object) return std::less<IUnknown*>()(a.object, b.object);
            return std::memcmp(&a.iid, &b.iid, sizeof(IID)) < 0; // the 16 bytes, as the wire carries them
        }
    };

    // Sends a call (its id already set) to the peer and waits for its answer, as this side does.
    virtual HRESULT Exchange(std::vector<uint8_t>& message, Incoming* reply, int passFd) = 0;
    // A lane's shared block that came on channel; takes fd. Only a server takes one. handed: the host made it
    // for another thread, so it lives with the session, not with channel.
    virtual void AttachAudio(const std::shared_ptr<Channel>& channel, int fd, bool handed, HRESULT* status);
    // After an export or a proxy went: a host's session ends once it holds nothing of either side.
    virtual void CloseIfIdle() {}
    // Terminate's steps of each side: after every connection is shut, before the exports are given back;
    // and at the very end.
    virtual void OnLost() {}
    virtual void OnEnded() {}

    std::shared_ptr<Channel> CallbackChannel() const { return m_callback; }
    // Whether channel is one of the session's connections.
    bool HasChannel(const std::shared_ptr<Channel>& channel);
    // Objects have crossed, and neither side holds any of the other's now.
    bool HoldsNothing();

    // The table. Guarded by m_lock; a side reads the exports under it (the server's audio targets).
    std::mutex m_lock;
    std::map<uint64_t, Export> m_exports; // by id; at most kMaxSessionObjects
    // The id of each object already exported as an interface, so that it goes out under one id while the
    // peer holds it. Every entry names an export that is not lent.
    std::map<ExportKey, uint64_t> m_exportIds;

private:
    IUnknown* EnterExport(uint64_t id, IID* iid, bool* lent);
    void LeaveExport(uint64_t id);
    void SendRelease(uint64_t id, uint32_t count);

    const uint64_t m_id;
    const uint32_t m_peerPid;
    std::atomic<bool> m_dead {false}; // set once, by the first Terminate
    std::atomic<uint32_t> m_callOrder {0};
    std::shared_ptr<Channel> m_callback;
    std::atomic<AudioLane*> m_spareLane {nullptr}; // owned; offered, not taken yet
    std::atomic<AudioLane*> m_spentLane {nullptr}; // owned; given back, let go of by the next offer or the end

    // Guarded by m_lock too.
    std::map<uint64_t, uint32_t> m_lentInUse; // calls being served on a lent export; an entry goes at 0
    std::condition_variable m_lentLeft;       // an entry of m_lentInUse went
    bool m_overrun = false;                   // the peer asked for more objects than it may hold
    uint64_t m_nextExport = 1;                // ids are never used twice in a session
    // The live proxy of each of the peer's ids (not owned: a proxy leaves when its last reference goes); at
    // most kMaxSessionObjects.
    std::unordered_map<uint64_t, ProxyCore*> m_proxies;
    std::vector<std::weak_ptr<Channel>> m_channels; // joined connections; at most kMaxSessionChannels live
    bool m_everUsed = false;                        // an object has crossed, one way or the other

    friend class ProxyCore;
};

// The proxy of an interface pointer of this process, if it is one.
ProxyCore* FindProxy(IUnknown* object);

// A call through a proxy: the request from the arguments, the exchange by its transport, the reply into the
// caller's memory.
template <class SlotT, class Exchange>
HRESULT InvokeWith(Session* session, uint64_t id, uint16_t slot, const typename SlotT::Args& args,
                   std::vector<uint8_t>& message, Incoming& reply, Exchange&& exchange)
{
    if (session->Dead()) return RPC_E_DISCONNECTED;
    message.clear();
    StartMessage(&message, MessageKind::Call, slot, 0, id);
    Writer w(&message);
    CallContext ctx {session};
    HRESULT hr = SlotT::Request(w, ctx, args);
    if (SUCCEEDED(hr)) hr = exchange(&reply);
    if (SUCCEEDED(hr)) {
        Reader r(reply.body.data(), reply.body.size());
        if (!SlotT::Accept(r, ctx, args, reply.header.status)) {
            session->GiveUp(); // a reply that does not fit its slot: the server no longer keeps the rules
            hr = RPC_E_DISCONNECTED;
        } else
            hr = FAILED(ctx.refused) ? ctx.refused : reply.header.status;
    }
    for (uint64_t id : ctx.lent) session->RevokeLent(id);
    return hr;
}

template <class SlotT> HRESULT ProxyCore::InvokeSocket(uint16_t slot, const typename SlotT::Args& args)
{
    std::vector<uint8_t> message;
    message.reserve(256);
    Incoming reply;
    return InvokeWith<SlotT>(m_session.get(), m_id, slot, args, message, reply,
                             [&](Incoming* r) { return Exchange(slot, message, r); });
}

template <class SlotT> HRESULT ProxyCore::InvokeAudio(uint16_t slot, const typename SlotT::Args& args)
{
    // Block after block: the buffers are kept, so that a block allocates nothing once they have grown. The
    // samples go straight between the caller's buffers and the shared block.
    struct Buffers {
        // A lane's message area is under 4 KiB: grown once here, never in a block.
        Buffers()
        {
            message.reserve(4096);
            reply.body.reserve(4096);
        }
        std::vector<uint8_t> message;
        Incoming reply;
    };
    Buffers* kept = platform::ThreadOwned<Buffers>::Get();
    if (!kept) return E_OUTOFMEMORY;
    std::vector<uint8_t>& message = kept->message;
    Incoming& reply = kept->reply;
    if (m_session->Dead()) return RPC_E_DISCONNECTED;
    AudioCall call;
    HRESULT hr = BeginAudio(SlotT::BulkBound(args), &call);
    if (FAILED(hr)) return hr;
    // The block ends however this frame is left: a host thread cancelled or ended (pthread_exit) inside it
    // unwinds through here, and the effect's later blocks from other threads are not refused for good.
    struct EndOnExit {
        ProxyCore* core;
        ~EndOnExit() { core->EndAudio(); }
    } end {this};
    message.clear();
    StartMessage(&message, MessageKind::Call, slot, 0, m_id);
    Writer w(&message);
    CallContext ctx(m_session.get());
    ctx.bulk = &call.bulk;
    hr = SlotT::Request(w, ctx, args);
    if (SUCCEEDED(hr)) hr = ExchangeAudio(call, message, &reply);
    if (SUCCEEDED(hr)) {
        Reader r(reply.body.data(), reply.body.size());
        if (!SlotT::Accept(r, ctx, args, reply.header.status)) {
            m_session->GiveUp(); // a reply that does not fit its slot: the server no longer keeps the rules
            hr = RPC_E_DISCONNECTED;
        } else {
            hr = reply.header.status;
        }
    }
    return hr;
}

} // namespace zuvst::ps

#endif
