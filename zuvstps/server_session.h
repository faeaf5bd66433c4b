// The server's side of a session.
#ifndef ZUVST_ZUVSTPS_SERVER_SESSION_H
#define ZUVST_ZUVSTPS_SERVER_SESSION_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zuvstps/session.h"

namespace zuvst::ps {

class AudioServer;

// A server's session with one host process. Every call from the host runs on the apartment's thread
// (apartment.h); the host's audio lanes are served by threads of their own (AudioServer). A call to the host
// made inside a call from it goes back through that call's connection; any other through the callback
// connection, whose reader thread (or the apartment) hands each reply to the thread that waits for it.
// Owned by the apartment's list of sessions until it ends (then removed by OnEnded), by the lanes' threads
// and by the proxies. Terminate and the calls from the host run on the apartment's thread; Exchange from any
// thread; DeliverReply from the reader threads and the apartment's.
class ServerSession final : public Session {
public:
    ServerSession(uint64_t id, uint32_t peerPid);

    // A reply that arrived for a waiting caller; dropped when nobody waits for it.
    void DeliverReply(Incoming&& message);
    // A session ends on the apartment's thread, which owns the list of sessions: from another thread the
    // end is posted there.
    void GiveUp() override;
    // What the audio thread calls for an export (null when it is not an effect or is gone).
    std::shared_ptr<AudioTarget> AudioTargetOf(uint64_t object);

private:
    HRESULT Exchange(std::vector<uint8_t>& message, Incoming* reply, int passFd) override;
    // The shared block of one host thread's audio, served by a thread of its own for every effect that host
    // thread drives; a later block on the same connection replaces it (audio.cpp), unless it was handed to
    // another host thread: that one ends when its host closes it or the session ends.
    void AttachAudio(const std::shared_ptr<Channel>& channel, int fd, bool handed, HRESULT* status) override;
    void OnLost() override;
    void OnEnded() override;

    std::mutex m_serverLock; // guards what follows
    // Replies awaited, by call id: an entry is made before the call goes out and filled by DeliverReply; the
    // waiter takes it out. Waiters wait on m_replyArrived, signalled by each reply and by the session's end.
    std::map<uint32_t, std::unique_ptr<Incoming>> m_replies;
    std::condition_variable m_replyArrived;
    // The lanes, each with the connection of the host thread it serves (at most one per connection), or none
    // for a lane handed to another host thread.
    struct Lane {
        std::weak_ptr<Channel> channel;
        std::shared_ptr<AudioServer> server;
        bool handed;
    };
    std::vector<Lane> m_lanes;
};

} // namespace zuvst::ps

#endif
