/*
 * Carries framed messages over one socket descriptor, with descriptors passed alongside. Read
 * appends received bytes to m_buffer and tags each passed descriptor with its offset in the whole
 * stream. Extract then takes one message at a time off the front, checking its header and which
 * descriptors arrived with it. Receive and ReceiveAvailable drive these two. Writers are
 * serialised by m_writeLock and either send whole messages, or, in queued mode, send what the
 * socket takes and queue the rest for Flush. m_broken marks a dead connection for every path.
 */
#include "zuvstps/channel.h"

#include <algorithm>
#include <cstdio>

#include "platform/ipc.h"

namespace zuvst::ps {

namespace {

// Any number from Hello's value through AttachAudio's counts as a known kind.
bool ValidKind(uint16_t kind)
{
    return kind >= uint16_t(MessageKind::Hello) && kind <= uint16_t(MessageKind::AttachAudio);
}

} // namespace

Channel::~Channel()
{
    platform::CloseFd(m_fd);
    platform::CloseFd(m_peerWatch);
    // Descriptors read but not yet taken by Extract belong to this channel and are closed with it.
    for (auto& [at, fd] : m_fds) platform::CloseFd(fd);
}

void Channel::WatchPeerProcess(int processWatch)
{
    platform::CloseFd(m_peerWatch);
    // A duplicate is kept, so the caller may close its own; any earlier watch is replaced.
    m_peerWatch = platform::DuplicateFd(processWatch);
}

bool Channel::AwaitBytes(uint32_t timeoutMs)
{
    if (m_peerWatch < 0) return platform::WaitReadable(m_fd, timeoutMs);
    std::vector<bool> ready;
    // When both are ready the socket wins, so data sent before the peer ended is still read.
    if (!platform::PollReadable({m_fd, m_peerWatch}, timeoutMs, &ready)) return false;
    if (ready[0]) return true;
    // Everything the peer sent before it ended is already in the socket: nothing more will come from it.
    Shutdown();
    return false;
}

long Channel::Read(bool nonBlocking)
{
    // At least 64 KiB stays free past m_have for each read; the buffer only grows here.
    if (m_buffer.size() < m_have + 65536) m_buffer.resize(m_have + 65536);
    std::vector<int> fds;
    const long n = platform::ReceiveSome(m_fd, m_buffer.data() + m_have, m_buffer.size() - m_have, nonBlocking, &fds);
    // Each descriptor is tagged with the stream offset of this read's last byte; e.g. m_taken 100,
    // m_have 20, n 30 gives 149. This lets Extract tell which message brought it.
    for (int fd : fds) m_fds.emplace_back(m_taken + m_have + uint64_t(n > 0 ? n - 1 : 0), fd);
    if (n > 0) m_have += size_t(n);
    // Either case drops every held descriptor and marks the channel malformed.
    if (n == -3 || m_fds.size() > 4) { // more than the messages in flight may carry
        for (auto& [at, fd] : m_fds) platform::CloseFd(fd);
        m_fds.clear();
        m_malformed.store(true);
        return -1;
    }
    return n;
}

void Channel::SetQueued(std::function<void(const std::shared_ptr<Channel>&)> onQueued)
{
    std::lock_guard<std::mutex> g(m_writeLock);
    // From now on, Send queues what it cannot send at once for messages without a descriptor; the
    // callback is used through shared_from_this, so the channel must be owned by a shared_ptr.
    m_queuedMode = true;
    m_onQueued = std::move(onQueued);
}

bool Channel::HasQueued()
{
    std::lock_guard<std::mutex> g(m_writeLock);
    // m_queueFrom is the offset of the first unsent byte.
    return m_queueFrom < m_queue.size();
}

bool Channel::Flush()
{
    std::lock_guard<std::mutex> g(m_writeLock);
    while (m_queueFrom < m_queue.size() && !m_broken.load()) {
        const long n = platform::SendSome(m_fd, m_queue.data() + m_queueFrom, m_queue.size() - m_queueFrom);
        // True means the socket would block with bytes still queued, and the caller must call
        // again later.
        if (n == -2) return true;
        if (n < 0) {
            m_broken.store(true);
            platform::ShutdownFd(m_fd);
            break;
        }
        m_queueFrom += size_t(n);
    }
    // Reached once everything is sent or the connection broke; in both cases the rest is dropped.
    m_queue.clear();
    m_queue.shrink_to_fit(); // a burst's memory is not kept for the connection's life
    m_queueFrom = 0;
    return false;
}

bool Channel::Send(std::vector<uint8_t>& message, int passFd, uint32_t timeoutMs)
{
    auto* header = reinterpret_cast<MessageHeader*>(message.data());
    // The message must begin with a MessageHeader, as StartMessage builds; its length is filled in
    // here.
    header->length = uint32_t(message.size());
    std::unique_lock<std::mutex> g(m_writeLock);
    if (m_broken.load()) return false;
    // A message with a descriptor always takes the blocking path, even in queued mode.
    if (m_queuedMode && passFd < 0) {
        size_t sent = 0;
        // The socket is tried directly only with nothing queued, so new bytes never overtake
        // queued ones.
        if (m_queueFrom == m_queue.size()) {
            const long n = platform::SendSome(m_fd, message.data(), message.size());
            if (n == -1) {
                m_broken.store(true);
                return false;
            }
            sent = n > 0 ? size_t(n) : 0;
            if (sent == message.size()) return true;
        }
        const bool wasEmpty = m_queueFrom == m_queue.size();
        // A message going into an empty queue is always accepted, whatever its size.
        if (m_queue.size() - m_queueFrom + (message.size() - sent) > kMaxQueuedBytes && !wasEmpty) {
            // A peer that does not take its answers loses its connection, not this thread's time.
            m_broken.store(true);
            platform::ShutdownFd(m_fd);
            return false;
        }
        // Only the unsent tail is queued.
        m_queue.insert(m_queue.end(), message.begin() + long(sent), message.end());
        // The callback is copied under the lock and called after it is released, so it may call
        // Flush. It runs only when the queue was empty, so once per burst.
        auto onQueued = m_onQueued;
        g.unlock();
        if (wasEmpty && onQueued) onQueued(shared_from_this());
        return true;
    }
    if (!platform::SendAll(m_fd, message.data(), message.size(), passFd, timeoutMs, m_peerWatch)) {
        m_broken.store(true);
        return false;
    }
    return true;
}

bool Channel::Extract(Incoming* out, bool* malformed)
{
    *malformed = false;
    if (m_have < sizeof(MessageHeader)) return false;
    MessageHeader h;
    std::memcpy(&h, m_buffer.data(), sizeof(h));
    if (h.length < sizeof(MessageHeader) || h.length > kMaxMessageBytes || !ValidKind(h.kind)) {
        *malformed = true;
        return false;
    }
    // Only an AttachAudio message carries a descriptor, one at most; any other is closed at once and the
    // message that brought it breaks the rules.
    size_t carried = 0;
    while (carried < m_fds.size() && m_fds[carried].first < m_taken + h.length) ++carried;
    const bool attach = h.kind == uint16_t(MessageKind::AttachAudio);
    if (carried > (attach ? 1u : 0u) || m_fds.size() > 4) {
        for (auto& [at, fd] : m_fds) platform::CloseFd(fd);
        m_fds.clear();
        *malformed = true;
        return false;
    }
    // Descriptors are checked before the body is complete, so a stray one fails early.
    if (m_have < h.length) return false;
    out->header = h;
    out->body.assign(m_buffer.begin() + sizeof(MessageHeader), m_buffer.begin() + h.length);
    out->fd = carried ? m_fds.front().second : -1;
    m_fds.erase(m_fds.begin(), m_fds.begin() + long(carried));
    // m_taken advances with the removed bytes, so stored descriptor offsets stay comparable.
    std::memmove(m_buffer.data(), m_buffer.data() + h.length, m_have - h.length);
    m_have -= h.length;
    m_taken += h.length;
    return true;
}

bool Channel::Receive(Incoming* out, uint32_t timeoutMs)
{
    // kInfinite means no deadline.
    const uint64_t deadline = timeoutMs == platform::kInfinite ? UINT64_MAX : platform::MonotonicMillis() + timeoutMs;
    bool drained = false;
    for (;;) {
        bool malformed;
        if (Extract(out, &malformed)) return true;
        if (malformed) {
            m_malformed.store(true);
            Shutdown();
            return false;
        }
        if (m_broken.load()) {
            // A peer that answered and then ended (a server ending by its lifetime rule) may see its session
            // ended through another connection before this one is read: its answer is still in the socket.
            if (drained) return false;
            drained = true;
            // One more non-blocking read drains what is left; extraction is retried until a read
            // brings nothing.
            if (Read(true) > 0) drained = false;
            continue;
        }
        if (deadline != UINT64_MAX) {
            const uint64_t now = platform::MonotonicMillis();
            // Waits are capped at INT32_MAX milliseconds a round; the loop repeats until the
            // deadline.
            if (now >= deadline || !AwaitBytes(uint32_t(std::min<uint64_t>(deadline - now, INT32_MAX)))) return false;
        } else if (m_peerWatch >= 0 && !AwaitBytes(platform::kInfinite)) {
            return false;
        }
        const long n = Read(false);
        // End of stream (0) also breaks the channel.
        if (n <= 0) {
            m_broken.store(true);
            return false;
        }
    }
}

bool Channel::ReceiveAvailable(std::vector<Incoming>* out)
{
    // What is there, in rounds of a bounded size: a peer that keeps sending does not keep this thread reading.
    for (size_t round = 0; round < 64; ++round) {
        const long n = Read(true);
        // -2 means nothing more is there for now.
        if (n == -2) break;
        if (n <= 0) {
            m_broken.store(true);
            break;
        }
    }
    for (;;) {
        Incoming m;
        bool malformed;
        if (!Extract(&m, &malformed)) {
            if (malformed) {
                m_malformed.store(true);
                Shutdown();
                return false;
            }
            break;
        }
        out->push_back(std::move(m));
    }
    // Whole messages that arrived before the end are still handled.
    return !m_broken.load() || !out->empty();
}

void Channel::Shutdown()
{
    m_broken.store(true);
    platform::ShutdownFd(m_fd);
}

void StartMessage(std::vector<uint8_t>* message, MessageKind kind, uint16_t slot, uint32_t callId, uint64_t objectId,
                  int32_t status, uint32_t count)
{
    MessageHeader h {};
    h.kind = uint16_t(kind);
    h.slot = slot;
    h.callId = callId;
    h.status = status;
    h.objectId = objectId;
    h.count = count;
    // Leaves only the header, with length unset; the caller appends the body and Send sets the
    // length.
    message->resize(sizeof(h));
    std::memcpy(message->data(), &h, sizeof(h));
}

uint32_t NextCallId()
{
    static std::atomic<uint32_t> next {1};
    uint32_t id = next.fetch_add(1);
    // Skips 0 when the counter wraps.
    return id ? id : next.fetch_add(1);
}

HelloRecord MakeHello(uint32_t role, uint64_t session, const IID& requested)
{
    // The three struct sizes let peers built with different layouts refuse each other in
    // HelloMatches.
    return HelloRecord {
        kProtocolMagic, kProtocolVersion, sizeof(ZUVSTEFFECTINFO), sizeof(ZUVSTPARAMPROPS), sizeof(ZUVSTTIMEINFO), role,
        session,        requested};
}

bool HelloMatches(const HelloRecord& h)
{
    return h.magic == kProtocolMagic && h.version == kProtocolVersion && h.effectInfoSize == sizeof(ZUVSTEFFECTINFO) &&
           h.paramPropsSize == sizeof(ZUVSTPARAMPROPS) && h.timeInfoSize == sizeof(ZUVSTTIMEINFO) &&
           (h.role == kRoleOpen || h.role == kRoleJoin);
}

std::string GuidText(const GUID& g)
{
    // The braced form is 38 characters plus the terminator, within 40.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

} // namespace zuvst::ps
