// One stream connection between a host process and a server, carrying whole messages (wire.h), and the
// helpers that start a message. Sessions own their channels through shared pointers; a channel knows nothing
// of sessions or objects.
#ifndef ZUVST_ZUVSTPS_CHANNEL_H
#define ZUVST_ZUVSTPS_CHANNEL_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "zuvstps/wire.h"

namespace zuvst::ps {

// One message as it arrived: its header, its body, and the descriptor it carried if any.
struct Incoming {
    MessageHeader header {};
    std::vector<uint8_t> body;
    int fd = -1; // a descriptor that came with an AttachAudio message; whoever takes it closes it
};

// One stream connection carrying whole messages. Owned through shared pointers by the session and the threads
// that use it; it closes its descriptor (and any descriptor received and not taken) when the last one goes.
// Threads: Send, Shutdown and the queue (SetQueued, Flush, HasQueued) from any thread, serialised by the
// write lock; Receive and ReceiveAvailable from one reading thread at a time (the connection's reader).
class Channel : public std::enable_shared_from_this<Channel> {
public:
    explicit Channel(int fd) : m_fd(fd) {}
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Fd() const { return m_fd; }
    // Host side: the peer's process (a descriptor of OpenProcessWatch, duplicated here): once it has ended,
    // waits to send or receive end at once, and the connection ends once what it sent is read, even while
    // a process it forked still holds its socket. Set before the channel is shared.
    void WatchPeerProcess(int processWatch);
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
    // Waits until bytes can be read; false at the limit, or (the connection then shut) when the watched
    // peer has ended with nothing more to read.
    bool AwaitBytes(uint32_t timeoutMs);
    int m_fd;
    int m_peerWatch = -1;
    std::mutex m_writeLock;
    // The reading side, touched by the reading thread alone.
    std::vector<uint8_t> m_buffer;
    size_t m_have = 0;
    uint64_t m_taken = 0; // stream bytes before m_buffer[0]
    // Descriptors received, each with the stream offset of the last byte read with it: that byte belongs to
    // the message that carried the descriptor.
    std::vector<std::pair<uint64_t, int>> m_fds;
    std::atomic<bool> m_broken {false};
    std::atomic<bool> m_malformed {false};
    // The writing side, guarded by m_writeLock.
    bool m_queuedMode = false;
    std::function<void(const std::shared_ptr<Channel>&)> m_onQueued;
    std::vector<uint8_t> m_queue;
    size_t m_queueFrom = 0; // bytes of m_queue already sent
};

// What a server keeps for one connection whose peer does not read: a whole largest message.
constexpr size_t kMaxQueuedBytes = kMaxMessageBytes;

void StartMessage(std::vector<uint8_t>* message, MessageKind kind, uint16_t slot, uint32_t callId, uint64_t objectId,
                  int32_t status = 0, uint32_t count = 0);
// A call number unique in this process (never 0); any thread.
uint32_t NextCallId();
// The socket name of a class identifier: its registry text form.
std::string GuidText(const GUID& guid);

} // namespace zuvst::ps

#endif
