// Sessions between one host process and one server: connections, the object table with remote reference
// counts, calls and their answers, and the end of a session when its peer is lost.
#ifndef ZUVST_ZUVSTPS_SESSION_H
#define ZUVST_ZUVSTPS_SESSION_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "zuvstps/kinds.h"

namespace zuvst::ps {

struct Incoming {
    MessageHeader header {};
    std::vector<uint8_t> body;
    int fd = -1; // a descriptor that came with an AttachAudio message
};

// One stream connection carrying whole messages. Writes from several threads are serialised.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    explicit Channel(int fd) : m_fd(fd) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Fd() const { return m_fd; }
    // Fills in the length and sends the message; false when the connection is gone or the bytes did not go
    // within timeoutMs. A queued connection never waits: what does not fit the socket waits in its queue.
    bool Send(std::vector<uint8_t>& message, int passFd = -1, uint32_t timeoutMs = platform::kInfinite);
    // Server side: sends never block; bytes the peer has not taken wait here, up to kMaxQueuedBytes, past
    // which the connection is closed. onQueued is told (on the sending thread) when bytes start to wait.
    void SetQueued(std::function<void(const std::shared_ptr<Channel>&)> onQueued);
    // Sends what waits, as far as it goes now; true while bytes still wait.
    bool Flush();
    bool HasQueued();
    // Blocks for one whole message, within timeoutMs in all. False at the end of the connection, on a
    // malformed message (the connection is then shut) or at the limit (then not Broken()).
    bool Receive(Incoming* out, uint32_t timeoutMs);
    // Reads what is there without blocking and appends the whole messages; false once the connection ended.
    bool ReceiveAvailable(std::vector<Incoming>* out);
    void Shutdown();
    bool Broken() const { return m_broken.load(); }
    // The peer sent what no message may be (a malformed header, descriptors it may not pass).
    bool Malformed() const { return m_malformed.load(); }

private:
    bool Extract(Incoming* out, bool* malformed);
    long Read(bool nonBlocking);
    int m_fd;
    std::mutex m_writeLock;
    std::vector<uint8_t> m_buffer;
    size_t m_have = 0;
    uint64_t m_taken = 0; // stream bytes before m_buffer[0]
    // Descriptors received, each with the stream offset of the last byte read with it: that byte belongs to
    // the message that carried the descriptor.
    std::vector<std::pair<uint64_t, int>> m_fds;
    std::atomic<bool> m_broken {false};
    std::atomic<bool> m_malformed {false};
    bool m_queuedMode = false;
    std::function<void(const std::shared_ptr<Channel>&)> m_onQueued;
    std::vector<uint8_t> m_queue; // guarded by m_writeLock
    size_t m_queueFrom = 0;
};

// What a server keeps for one connection whose peer does not read: a whole largest message.
constexpr size_t kMaxQueuedBytes = kMaxMessageBytes;

void StartMessage(std::vector<uint8_t>* message, MessageKind kind, uint16_t slot, uint32_t callId,
                  uint64_t objectId, int32_t status = 0, uint32_t count = 0);
uint32_t NextCallId();

class AudioLane;
class AudioServer;
class AudioTarget;
class Session;

// Host side: one block of audio in flight on the calling thread's lane (audio.cpp).
struct AudioCall {
    AudioLane* lane = nullptr;
    AudioBulk bulk;
};

// What every proxy holds: its session, the peer's object id and the references it owns there.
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

private:
    friend class Session;
    friend ProxyCore* MakeProxy(const IID&, std::shared_ptr<Session>, uint64_t, IUnknown**);
    HRESULT Exchange(uint16_t slot, std::vector<uint8_t>& message, Incoming* reply);
    // The calling thread's lane, with room for bulkBytes of samples; refuses a second block of this effect
    // while one is under way. EndAudio follows every successful BeginAudio.
    HRESULT BeginAudio(size_t bulkBytes, AudioCall* call);
    HRESULT ExchangeAudio(AudioCall& call, std::vector<uint8_t>& message, Incoming* reply);
    void EndAudio();
    std::shared_ptr<Session> m_session;
    const uint64_t m_id;
    const IID m_iid;
    IUnknown* m_self = nullptr; // the interface pointer callers hold
    std::atomic<int32_t> m_refs {1};
    uint32_t m_owned = 1; // remote references, guarded by the session's table lock
    std::atomic<bool> m_audioBusy {false}; // one block at a time per effect, without a lock
};

// Generated per interface (proxies.cpp).
ProxyCore* MakeProxy(const IID& iid, std::shared_ptr<Session> session, uint64_t id, IUnknown** asInterface);
bool ServeSlot(const IID& iid, IUnknown* object, uint16_t slot, Reader& r, Writer& w, CallContext& c,
               HRESULT* status);
bool IsAudioSlot(const IID& iid, uint16_t slot);
bool IsMarshalled(const IID& iid);
// Whether the proxy of an interface answers wanted by itself (the interface or one it inherits).
bool ProxyAnswers(const IID& proxyIid, const IID& wanted);

// What one peer can make the other hold or do: objects it can make this side export or proxy, and calls
// nested inside calls. A peer past the first two loses its session; a call past the depth is refused.
constexpr size_t kMaxSessionObjects = 16384;
constexpr int kMaxCallDepth = 64;
constexpr size_t kMaxSessionChannels = 1024; // a connection per calling thread of the host
constexpr HRESULT kCallRejected = ZU_HR(0x80010001); // RPC_E_CALL_REJECTED

class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Side { Host, Server };
    Session(Side side, uint64_t id, std::string path, uint32_t peerPid);
    ~Session();

    Side GetSide() const { return m_side; }
    uint64_t Id() const { return m_id; }
    uint32_t PeerPid() const { return m_peerPid; }
    bool Dead() const { return m_dead.load(); }

    // The connection that serves calls made by the peer outside any call of ours, and releases.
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
    // Handles a Call, Release or AttachAudio that arrived on channel.
    void Dispatch(const std::shared_ptr<Channel>& channel, Incoming& message);
    // Host side: serves the callback connection until it ends.
    void ServeCallbacks();
    // Server side: a reply that arrived for a waiting caller.
    void DeliverReply(Incoming&& message);
    // The peer is lost (or the session is done): every export released, every wait ended, later calls fail.
    void Terminate();
    // Gives the session up because its peer broke its rules or ran out of time: the session is lost (every
    // waiter wakes, later calls answer RPC_E_DISCONNECTED) and, on the host side, the server process is
    // ended, with the other effects it serves this host. Any thread, any number of times.
    void GiveUp();

    // Server side: the shared block of one host thread's audio, served by a thread of its own for every
    // effect that host thread drives; a later block on the same connection replaces it.
    void AttachAudio(const std::shared_ptr<Channel>& channel, int fd, HRESULT* status);
    // Server side: what the audio thread calls for an export (null when it is not an effect or is gone).
    std::shared_ptr<AudioTarget> AudioTargetOf(uint64_t object);
    // Server side: an effect's calls on the apartment's thread and its blocks on an audio thread follow one
    // another because the host waits for each before it makes the next, through the other process; this
    // orders them in this process too (each side passes here before and after its part).
    void OrderWithCalls() { m_callOrder.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct Export {
        IUnknown* object;
        IID iid;
        uint32_t remote;
        std::shared_ptr<AudioTarget> audio;
        bool lent = false;
    };
    IUnknown* EnterExport(uint64_t id, IID* iid, bool* lent);
    void LeaveExport(uint64_t id);
    HRESULT CallFromHost(std::vector<uint8_t>& message, Incoming* reply, int passFd);
    HRESULT CallFromServer(std::vector<uint8_t>& message, Incoming* reply, int passFd);
    std::shared_ptr<Channel> HostThreadChannel();
    void CloseIfIdle();
    void SendRelease(uint64_t id, uint32_t count);

    const Side m_side;
    const uint64_t m_id;
    const std::string m_path;
    const uint32_t m_peerPid;
    int m_peerWatch = -1; // host side: the server process, ended when the session is given up
    std::atomic<bool> m_dead {false};
    std::atomic<uint32_t> m_callOrder {0};
    std::shared_ptr<Channel> m_callback;

    std::mutex m_lock; // the tables below
    std::map<uint64_t, Export> m_exports;
    std::map<std::pair<IUnknown*, std::string>, uint64_t> m_exportIds;
    std::map<uint64_t, uint32_t> m_lentInUse; // calls being served on lent exports
    std::condition_variable m_lentLeft;
    bool m_overrun = false; // the peer asked for more objects than it may hold
    uint64_t m_nextExport = 1;
    std::unordered_map<uint64_t, ProxyCore*> m_proxies;
    std::vector<std::weak_ptr<Channel>> m_channels;
    std::vector<std::pair<std::weak_ptr<Channel>, std::shared_ptr<AudioServer>>> m_lanes; // server side
    bool m_everUsed = false;

    // Server side: replies awaited by threads other than the apartment's and by the apartment itself.
    std::condition_variable m_replyArrived;
    std::map<uint32_t, std::unique_ptr<Incoming>> m_replies;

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
    thread_local std::vector<uint8_t> message;
    thread_local Incoming reply;
    if (m_session->Dead()) return RPC_E_DISCONNECTED;
    AudioCall call;
    HRESULT hr = BeginAudio(SlotT::BulkBound(args), &call);
    if (FAILED(hr)) return hr;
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
    EndAudio();
    return hr;
}

} // namespace zuvst::ps

#endif
