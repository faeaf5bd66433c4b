// Peers that speak the wire by hand, made of the marshalling library's own pieces (channels, headers,
// writers and readers): a fake server for the host's side and a hostile client for the server's side. They
// say what the rules forbid, so that tests can check the other side answers with a status and lives on.
#ifndef ZUVST_TESTS_MARSHAL_WIRE_PEER_H
#define ZUVST_TESTS_MARSHAL_WIRE_PEER_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuvstps/session.h"

namespace wire {

using zuvst::ps::Channel;
using zuvst::ps::Incoming;
using zuvst::ps::MessageKind;
using zuvst::ps::Reader;
using zuvst::ps::Writer;

constexpr uint8_t kTagNull = 0, kTagSenders = 1, kTagReceivers = 2;

// A message of kind with its header filled; the body is appended with a Writer on it.
std::vector<uint8_t> Message(MessageKind kind, uint16_t slot, uint32_t callId, uint64_t object, int32_t status = 0,
                             uint32_t count = 0);
// Sends a call and reads up to its reply, answering the releases that come meanwhile and handing calls made
// inside it to onCall; false when the connection ended first or nothing came within timeoutMs.
bool Call(Channel& channel, uint64_t object, uint16_t slot, const std::vector<uint8_t>& body, Incoming* reply,
          uint32_t timeoutMs = 5000, const std::function<void(Incoming&)>& onCall = nullptr);
// Answers a call with status and body.
bool Answer(Channel& channel, const Incoming& call, int32_t status, const std::vector<uint8_t>& body = {},
            int passFd = -1);
// The two ends of a connected socket pair, as channels of this process: a peer's wire without a peer.
std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>> SocketPair();
// An interface part: tag, id and (for the sender's own object) its identifier.
void PutInterface(Writer& w, uint8_t tag, uint64_t id, const IID& iid = IID {});
void PutText(Writer& w, const std::u16string& text);
size_t OpenDescriptors(pid_t pid = 0);

// A server made by hand in a child process, registered under a class identifier of its own. Every call
// that reaches it, and every lane's AttachAudio (its descriptor the script's to take), goes to the script,
// on the connection it came by; the script may answer, call back
// (the first connection of a session is the one the host serves callbacks on) and report numbers to the
// test with Report.
class FakeServer {
public:
    struct Context {
        Channel* callbacks = nullptr; // the connection the host serves the server's own calls on
        void Report(int64_t value);
        int reportFd = -1;
    };
    using Script = std::function<void(Channel& channel, Incoming& call, Context& context)>;
    explicit FakeServer(Script script);
    ~FakeServer();
    const CLSID& Clsid() const { return m_clsid; }
    pid_t Pid() const { return m_pid; }
    // The next number the script reported; false when none came within timeoutMs.
    bool NextReport(int64_t* value, uint32_t timeoutMs = 5000);
    bool Ended(uint32_t timeoutMs); // the child has ended (and is reaped)

private:
    CLSID m_clsid {};
    pid_t m_pid = -1;
    int m_reports = -1;
    bool m_reaped = false;
};

// A client that opened a session with a running server by hand: its connection and the object the welcome
// named (the class object, as iid).
struct HostileClient {
    static std::unique_ptr<HostileClient> Open(const std::string& path, const IID& iid);
    std::unique_ptr<Channel> channel;
    uint64_t session = 0;
    uint64_t object = 0;
    uint32_t serverPid = 0;
};

} // namespace wire

#endif
