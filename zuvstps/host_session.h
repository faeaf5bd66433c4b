// The host's side of a session, and connecting to a server's class object.
#ifndef ZUVST_ZUVSTPS_HOST_SESSION_H
#define ZUVST_ZUVSTPS_HOST_SESSION_H

#include <string>

#include "zuvstps/session.h"

namespace zuvst::ps {

// A host process's session with one server. Each thread of the host calls through a connection of its own
// (made on its first call, kept in the thread), and alone reads it: its answers, and the server's calls made
// inside its calls, which it serves itself. Calls the server makes outside any call of ours come on the
// callback connection, which ServeCallbacks serves on a thread of its own until it ends.
// Owned by the callback thread and by the proxies (through Session); made by ConnectClassObject.
// Giving up ends the server process (watched through m_peerWatch from the handshake on), not only the
// session. The session ends by itself once neither side holds anything of the other.
class HostSession final : public Session {
public:
    // path: the server's socket; peerPid: its process, as the kernel reported it (0: none to watch).
    HostSession(uint64_t id, std::string path, uint32_t peerPid);
    ~HostSession() override;

    // Serves the callback connection until it ends, then terminates the session. One thread, once.
    void ServeCallbacks();
    // The server process's watch (OpenProcessWatch), which every connection of the session also watches:
    // a server that ended is gone at once, whatever a process it forked still holds. -1 when none.
    int PeerWatch() const { return m_peerWatch; }
    void GiveUp() override;
    bool PeerEnded() const override;

private:
    HRESULT Exchange(std::vector<uint8_t>& message, Incoming* reply, int passFd) override;
    void CloseIfIdle() override;
    // The calling thread's connection of this session, joined on first use; null when the server refuses.
    std::shared_ptr<Channel> ThreadChannel();

    const std::string m_path;
    int m_peerWatch = -1; // the server process, ended when the session is given up; closed with the session
    std::atomic<bool> m_released {false}; // this side ended the session, holding nothing of the server
};

// Connects to the class object registered under clsid, as interface iid, in a session of its own.
HRESULT ConnectClassObject(const CLSID& clsid, const IID& iid, void** ppv, uint32_t* serverPid);

} // namespace zuvst::ps

#endif
