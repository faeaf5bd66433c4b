/*
 * Builds wire messages by hand and drives them over channels. Message stamps a header; Call sends
 * one call and reads on until the reply with its call id, answering releases and handing nested
 * calls to a callback; Answer turns a call's header into a reply. FakeServer forks a child that
 * listens at a path derived from a fresh class identifier, welcomes hellos, acknowledges releases
 * and passes calls to the script, while numbers travel to the parent over a pipe that NextReport
 * reads. HostileClient connects and does the hello and welcome exchange itself.
 */
#include "marshal/wire_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/ipc.h"
#include "platform/sync.h"
#include "zuvstps/apartment.h"

namespace wire {

using namespace zuvst;

std::vector<uint8_t> Message(MessageKind kind, uint16_t slot, uint32_t callId, uint64_t object, int32_t status,
                             uint32_t count)
{
    std::vector<uint8_t> m;
    ps::StartMessage(&m, kind, slot, callId, object, status, count);
    return m;
}

bool Call(Channel& channel, uint64_t object, uint16_t slot, const std::vector<uint8_t>& body, Incoming* reply,
          uint32_t timeoutMs, const std::function<void(Incoming&)>& onCall)
{
    const uint32_t callId = ps::NextCallId();
    auto m = Message(MessageKind::Call, slot, callId, object);
    m.insert(m.end(), body.begin(), body.end());
    if (!channel.Send(m)) return false;
    // One deadline covers the whole wait, however many other messages arrive; each Receive gets
    // only what is left, e.g. 5000 ms with 1200 ms spent leaves 3800.
    const uint64_t deadline = platform::MonotonicMillis() + timeoutMs;
    for (;;) {
        const uint64_t now = platform::MonotonicMillis();
        if (now >= deadline || !channel.Receive(reply, uint32_t(deadline - now))) return false;
        if (reply->header.kind == uint16_t(MessageKind::Reply) && reply->header.callId == callId) return true;
        // A release gets a zero-status reply at once, so the peer is not left waiting while this
        // side waits for its own reply.
        if (reply->header.kind == uint16_t(MessageKind::Release)) Answer(channel, *reply, 0);
        if (reply->header.kind == uint16_t(MessageKind::Call) && onCall) {
            // The nested call is moved out, so *reply is free to be refilled by the next Receive.
            Incoming inner = std::move(*reply);
            onCall(inner);
        }
    }
}

bool Answer(Channel& channel, const Incoming& call, int32_t status, const std::vector<uint8_t>& body, int passFd)
{
    // Slot, call id and object are copied from the call, so the peer's Call can match this reply
    // by call id.
    auto m = Message(MessageKind::Reply, call.header.slot, call.header.callId, call.header.objectId, status);
    m.insert(m.end(), body.begin(), body.end());
    return channel.Send(m, passFd);
}

std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> SocketPair()
{
    int fds[2];
    // On failure both returned pointers are null.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {std::make_unique<Channel>(fds[0]), std::make_unique<Channel>(fds[1])};
}

void PutInterface(Writer& w, uint8_t tag, uint64_t id, const IID& iid)
{
    w.Put(tag);
    // A null interface is the tag alone; only the sender tag adds the identifier after the id.
    if (tag == kTagNull) return;
    w.Put(id);
    if (tag == kTagSenders) w.Put(iid);
}

void PutText(Writer& w, const std::u16string& text)
{
    w.Put(uint8_t(1));
    // The count is in char16_t units, not bytes: "ab" writes 2, then 4 bytes.
    w.Put(uint32_t(text.size()));
    w.PutBytes(text.data(), text.size() * sizeof(char16_t));
}

size_t OpenDescriptors(pid_t pid)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    // Every entry is counted, "." and ".." included, and for this process also the descriptor
    // opendir holds; 0 when the directory cannot be opened.
    size_t n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// The write's result is not checked; a lost number shows up as a NextReport timeout.
void FakeServer::Context::Report(int64_t value) { [[maybe_unused]] ssize_t n = write(reportFd, &value, sizeof(value)); }

FakeServer::FakeServer(Script script)
{
    static std::atomic<uint32_t> counter {0};
    // The pid and a process-wide counter make each FakeServer's identifier, and so its rendezvous
    // path, distinct within a run.
    m_clsid = CLSID {0xFA4E5E77, uint16_t(getpid()), uint16_t(counter.fetch_add(1)), {0x80, 1, 2, 3, 4, 5, 6, 7}};
    const std::string path = platform::RendezvousPath(ps::GuidText(m_clsid));
    int pipes[2];
    // Without a pipe no child is made and m_pid stays -1.
    if (pipe2(pipes, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
        close(pipes[1]);
        m_reports = pipes[0];
        int64_t listening = 0; // the child listens itself: the kernel names it as the peer of connections
        // The parent waits for the child's first report, 1, sent only after ListenAt succeeded; a
        // failed fork, a timeout or another value leaves m_pid -1.
        if (m_pid < 0 || !NextReport(&listening) || listening != 1) m_pid = -1;
        return;
    }
    close(pipes[0]);
    Context context;
    context.reportFd = pipes[1];
    const int listener = platform::ListenAt(path);
    if (listener < 0) _exit(1);
    context.Report(1);
    std::vector<std::unique_ptr<Channel>> connections;
    for (;;) {
        std::vector<int> fds {listener};
        for (auto& c : connections) fds.push_back(c->Fd());
        std::vector<bool> ready;
        platform::PollReadable(fds, 200, &ready);
        // The 200 ms poll limit lets the child see that its parent died (it is reparented to pid
        // 1) and leave.
        if (getppid() == 1) _exit(0);
        if (ready[0]) {
            const int fd = platform::AcceptFrom(listener);
            if (fd >= 0) connections.push_back(std::make_unique<Channel>(fd));
        }
        for (size_t i = 1; i < ready.size(); ++i) {
            if (!ready[i]) continue;
            // ready[0] is the listener, so ready[i] belongs to connections[i - 1]; a connection
            // accepted this round is polled from the next round on.
            Channel& channel = *connections[i - 1];
            std::vector<Incoming> messages;
            const bool open = channel.ReceiveAvailable(&messages);
            for (Incoming& m : messages) {
                if (m.header.kind == uint16_t(MessageKind::Hello)) {
                    ps::HelloRecord hello {};
                    // A short hello is zero-filled past what arrived; a longer one is cut to the
                    // record's size.
                    std::memcpy(&hello, m.body.data(), std::min(m.body.size(), sizeof(hello)));
                    const ps::WelcomeRecord welcome {ps::kProtocolMagic,
                                                     ps::kProtocolVersion,
                                                     S_OK,
                                                     uint32_t(getpid()),
                                                     77,
                                                     hello.role == ps::kRoleOpen ? 1u : 0u};
                    auto reply = Message(MessageKind::Welcome, 0, 0, 0);
                    Writer(&reply).Put(welcome);
                    channel.Send(reply);
                    // The connection whose hello has the open role becomes the callback channel; a
                    // later one replaces it.
                    if (hello.role == ps::kRoleOpen) context.callbacks = &channel;
                } else if (m.header.kind == uint16_t(MessageKind::Release)) {
                    Answer(channel, m, 0);
                } else if (m.header.kind == uint16_t(MessageKind::Call) ||
                           m.header.kind == uint16_t(MessageKind::AttachAudio)) {
                    script(channel, m, context);
                    platform::CloseFd(std::exchange(m.fd, -1)); // a lane's block the script did not take
                }
            }
            if (!open && &channel == context.callbacks) _exit(0); // the host's session is over
        }
    }
}

FakeServer::~FakeServer()
{
    // Only a started child that Ended has not reaped is killed and reaped here.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_reports >= 0) close(m_reports);
    unlink(platform::RendezvousPath(ps::GuidText(m_clsid)).c_str());
}

bool FakeServer::NextReport(int64_t* value, uint32_t timeoutMs)
{
    // Exactly one int64_t must be read; a short read counts as no report.
    return platform::WaitReadable(m_reports, timeoutMs) && read(m_reports, value, sizeof(*value)) == sizeof(*value);
}

bool FakeServer::Ended(uint32_t timeoutMs)
{
    const uint64_t deadline = platform::MonotonicMillis() + timeoutMs;
    while (!m_reaped) {
        // Checked every 10 ms until reaped or past the deadline; once reaped, later calls return
        // true at once.
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_reaped = true;
        else if (platform::MonotonicMillis() >= deadline)
            return false;
        else
            usleep(10000);
    }
    return true;
}

std::unique_ptr<HostileClient> HostileClient::Open(const std::string& path, const IID& iid)
{
    const int fd = platform::ConnectTo(path);
    if (fd < 0) return nullptr;
    auto client = std::make_unique<HostileClient>();
    client->channel = std::make_unique<Channel>(fd);
    auto hello = Message(MessageKind::Hello, 0, 0, 0);
    Writer(&hello).Put(ps::MakeHello(ps::kRoleOpen, 0, iid));
    Incoming welcome;
    ps::WelcomeRecord w {};
    // A failed send, no welcome within 5 s, or a body of any other size gives null, and the
    // connection is dropped with the client.
    if (!client->channel->Send(hello) || !client->channel->Receive(&welcome, 5000) || welcome.body.size() != sizeof(w))
        return nullptr;
    std::memcpy(&w, welcome.body.data(), sizeof(w));
    if (w.status != S_OK) return nullptr;
    client->session = w.session;
    client->object = w.object;
    client->serverPid = w.pid;
    return client;
}

} // namespace wire
