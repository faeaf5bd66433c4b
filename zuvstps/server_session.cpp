#include "zuvstps/server_session.h"

#include <algorithm>
#include <chrono>

#include "zuvstps/apartment.h"
#include "zuvstps/audio.h"
#include "zuvstps/call_limit.h"
#include "zuvstps/descriptions.h"

namespace zuvst::ps {

namespace {

// The effect's slots by name, numbered as its description declares them.
#define ZUPS_SLOT_NUMBER(transport, number, name, ...) name = number,
enum class EffectSlot : uint16_t { ZUPS_SLOTS_IZuVstEffect(ZUPS_SLOT_NUMBER) };
#undef ZUPS_SLOT_NUMBER
// The audio call: an export that has it is an effect, which audio threads may reach.
constexpr uint16_t kEffectProcessSlot = uint16_t(EffectSlot::Process);

// A server keeps at most this many lanes per session (one per host thread that sends audio).
constexpr size_t kMaxLanes = 64;

} // namespace

ServerSession::ServerSession(uint64_t id, uint32_t peerPid) : Session(id, peerPid) {}

HRESULT ServerSession::Exchange(std::vector<uint8_t>& message, Incoming* reply, int passFd)
{
    Apartment& apartment = Apartment::Get();
    const uint32_t callId = reinterpret_cast<MessageHeader*>(message.data())->callId;
    const bool onApartment = apartment.IsApartmentThread();
    // Inside a call from the host, the apartment answers through that call's connection, where the host
    // thread that waits will serve it; everything else goes through the callback connection.
    std::shared_ptr<Channel> channel = onApartment ? apartment.CurrentChannel() : nullptr;
    if (!HasChannel(channel)) channel = CallbackChannel();
    {
        std::lock_guard<std::mutex> g(m_serverLock);
        m_replies[callId] = nullptr;
    }
    const auto forget = [&] {
        std::lock_guard<std::mutex> g(m_serverLock);
        m_replies.erase(callId);
    };
    if (!channel || !channel->Send(message, passFd)) {
        forget();
        return RPC_E_DISCONNECTED;
    }
    const uint32_t limit = ThreadCallTimeLimit();
    const uint64_t deadline = limit == kNoCallTimeLimit ? UINT64_MAX : platform::MonotonicMillis() + limit;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_serverLock);
            auto it = m_replies.find(callId);
            if (it != m_replies.end() && it->second) {
                *reply = std::move(*it->second);
                m_replies.erase(it);
                return S_OK;
            }
            if (Dead()) {
                m_replies.erase(callId);
                return RPC_E_DISCONNECTED;
            }
            const uint64_t now = platform::MonotonicMillis();
            if (deadline != UINT64_MAX && now >= deadline) {
                m_replies.erase(callId);
                g.unlock();
                GiveUp();
                return RPC_E_TIMEOUT;
            }
            if (!onApartment) {
                // Another thread reads the reply: it wakes this one, as the session's end does (OnLost).
                const auto woken = [&] {
                    auto found = m_replies.find(callId);
                    return (found != m_replies.end() && found->second) || Dead();
                };
                if (deadline == UINT64_MAX)
                    m_replyArrived.wait(g, woken);
                else
                    m_replyArrived.wait_for(g, std::chrono::milliseconds(deadline - now), woken);
                continue;
            }
        }
        // The apartment reads its connections itself, serving the host's calls while it waits.
        const uint64_t now = platform::MonotonicMillis();
        apartment.PumpOnce(deadline == UINT64_MAX
                               ? platform::kInfinite
                               : uint32_t(std::min<uint64_t>(deadline > now ? deadline - now : 0, 1000)));
    }
}

void ServerSession::DeliverReply(Incoming&& message)
{
    {
        std::lock_guard<std::mutex> g(m_serverLock);
        auto it = m_replies.find(message.header.callId);
        if (it == m_replies.end() || it->second) return; // nobody waits for it
        it->second = std::make_unique<Incoming>(std::move(message));
    }
    m_replyArrived.notify_all();
    Apartment::Get().Wake();
}

void ServerSession::GiveUp()
{
    if (Apartment::Get().IsApartmentThread()) {
        Terminate();
        return;
    }
    if (auto channel = CallbackChannel()) channel->Shutdown();
    Apartment::Get().Post([self = shared_from_this()] { self->Terminate(); });
}

std::shared_ptr<AudioTarget> ServerSession::AudioTargetOf(uint64_t object)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_exports.find(object);
    if (it == m_exports.end() || !IsAudioSlot(it->second.iid, kEffectProcessSlot)) return nullptr;
    if (!it->second.audio) {
        try {
            it->second.audio = std::make_shared<AudioTarget>(it->second.object, it->second.iid);
        } catch (...) {
            return nullptr;
        }
    }
    return it->second.audio;
}

void ServerSession::AttachAudio(const std::shared_ptr<Channel>& channel, int fd, bool handed, HRESULT* status)
{
    std::shared_ptr<AudioServer> lane = AudioServer::Start(std::static_pointer_cast<ServerSession>(shared_from_this()),
                                                           fd, status);
    if (!lane) return;
    std::vector<std::shared_ptr<AudioServer>> ended;
    {
        // The session's end takes the lanes under this lock after marking the session dead: a lane added
        // here is either taken by it or refused.
        std::lock_guard<std::mutex> g(m_serverLock);
        for (auto it = m_lanes.begin(); it != m_lanes.end();) {
            // The lane of a connection that is gone, or a block this one replaces (the host made a larger one).
            auto held = it->channel.lock();
            if (it->server->Ended() || (!it->handed && (!held || (held == channel && !handed)))) {
                ended.push_back(std::move(it->server));
                it = m_lanes.erase(it);
            } else {
                ++it;
            }
        }
        if (Dead() || m_lanes.size() >= kMaxLanes) {
            ended.push_back(lane);
            *status = Dead() ? RPC_E_DISCONNECTED : E_OUTOFMEMORY;
        } else {
            try {
                m_lanes.push_back(Lane {handed ? std::weak_ptr<Channel>() : channel, lane, handed});
            } catch (...) {
                ended.push_back(lane);
                *status = E_OUTOFMEMORY;
            }
        }
    }
    for (auto& l : ended) l->Stop();
}

void ServerSession::OnLost()
{
    decltype(m_lanes) lanes;
    {
        // Taken after the session is marked dead: a waiter that saw it alive under this lock is waiting by
        // the time the notification comes.
        std::lock_guard<std::mutex> g(m_serverLock);
        lanes.swap(m_lanes);
    }
    m_replyArrived.notify_all();
    for (auto& lane : lanes) lane.server->Stop();
}

void ServerSession::OnEnded() { Apartment::Get().SessionEnded(this); }

} // namespace zuvst::ps
