// Each argument kind on its own, without a server: a call goes from the proxy's side through a socket pair
// to the stub's side, which decodes it, runs a callee of this file and answers, and back into the caller's
// memory. Each table row breaks the request or the reply in one way (or gives arguments the proxy refuses)
// and says what must come of it; a row that breaks nothing says what each side must see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "marshal/wire_peer.h"
#include "zuvst/launcher.h"
#include "zuvst/streams.h"
#include "zuvstps/host_session.h"
#include "zuvstps/slot.h"

namespace {

using namespace zuvst;
using namespace zuvst::ps::kinds;
using ps::Slot;
using wire::Incoming;
using wire::Writer;

using Bytes = std::vector<uint8_t>;
// What happens to a message's body on its way: what a peer that breaks the rules sends instead.
using Edit = std::function<void(Bytes&)>;

// Cut drops the last n bytes of a body. std::min clamps the count, so cutting more than the body
// holds leaves it empty instead of wrapping the new size: Cut(8) on a 5-byte body gives 0 bytes.
Edit Cut(size_t n)
{
    return [n](Bytes& b) { b.resize(b.size() - std::min(n, b.size())); };
}
// The closure keeps its own copy of the bytes, so the Edit still works after the row's braced list
// is gone. The bytes go after the last part, where a reader must find nothing.
Edit Append(Bytes more)
{
    return [more](Bytes& b) { b.insert(b.end(), more.begin(), more.end()); };
}
// Overwrite puts the raw bytes of one value at an offset counted from the start of the body, not
// the message header. memcpy allows any offset, aligned or not.
template <class T> Edit Overwrite(size_t at, T value)
{
    return [at, value](Bytes& b) {
        // An offset past the body fails the test. ASSERT_LE returns only from this lambda, so the
        // call goes on with the body unchanged.
        ASSERT_LE(at + sizeof(T), b.size());
        std::memcpy(b.data() + at, &value, sizeof(T));
    };
}
// Replace throws away what the proxy or the stub wrote and builds the body from scratch. Rows use
// it for shapes that editing one field cannot make, such as a part with no id or no units at all.
Edit Replace(std::function<void(Writer&)> put)
{
    return [put](Bytes& b) {
        // Clearing first drops the original parts, so only what put writes is left.
        b.clear();
        Writer w(&b);
        put(w);
    };
}

// What a call must come to.
enum class Outcome {
    // RunRows turns these into flags. Delivered, ProxyRefused and BadReply count as "the callee
    // ran once". Only NotSent means nothing reached the transport. BadRequest and BadReply each
    // expect their own flag of the Trip.
    Delivered,    // the callee ran; its status and what it handed back reached the caller
    NotSent,      // the proxy refused the arguments with a status: nothing was sent
    StubRefused,  // well formed but not to be used: the callee did not run, the caller got the refusal
    ProxyRefused, // the callee ran, but what it handed back may not be used: the caller got the refusal
    BadRequest,   // malformed: the callee did not run and the connection ends
    BadReply,     // malformed: the caller's session is given up
};

// A session of this process standing for one side: no peer process and no connection of its own, so that
// what it would send by itself (a release) fails at once.
std::shared_ptr<ps::Session> LoneSession(uint64_t id)
{
    // Peers uses id 1 for the proxy side and 2 for the stub side. Each side exports its own
    // objects, which the peer can then name back by id.
    return std::make_shared<ps::HostSession>(id, std::string(), 0);
}

// The two sides of calls in this process, each with its session, over a socket pair.
struct Peers {
    // proxySide encodes requests and decodes replies into the caller's memory. stubSide is the
    // context the stub serves in and holds what the callee side exported. Neither session is tied
    // to the socket pair, which only carries bytes.
    std::shared_ptr<ps::Session> proxySide = LoneSession(1), stubSide = LoneSession(2);
    // callerEnd sends requests and receives replies, and calleeEnd does the reverse. Both ends
    // live in this process, so one thread sends on one end and then receives on the other.
    std::unique_ptr<wire::Channel> callerEnd, calleeEnd;
    Peers() { std::tie(callerEnd, calleeEnd) = wire::SocketPair(); }

    // The Trip is what one call came to. RunRows compares it with the row's Outcome.
    struct Trip {
        HRESULT status = S_OK; // what the caller got
        // sent is set only once the proxy reaches its transport callback. badRequest is set when
        // Serve rejects the request. badReply is read from the proxy session after the call.
        bool sent = false, badRequest = false, badReply = false;
    };
    // One call of SlotT on callee with the caller's args, the request and the reply edited on their way.
    template <class SlotT>
    Trip Call(IUnknown* callee, const typename SlotT::Args& args, const Edit& editRequest, const Edit& editReply)
    {
        Trip t;
        std::vector<uint8_t> message;
        Incoming reply;
        // InvokeWith encodes args into message, runs the lambda as its transport, then decodes
        // reply into the caller's memory. The lambda is entered only when the proxy accepted the
        // arguments, so NotSent rows leave t.sent false.
        t.status = ps::InvokeWith<SlotT>(proxySide.get(), 1, 3, args, message, reply, [&](Incoming* r) -> HRESULT {
            t.sent = true;
            if (editRequest) {
                // The edit sees only the body. The header bytes are split off first and put back
                // unchanged afterwards, so every row offset counts from the first argument part.
                Bytes body(message.begin() + sizeof(ps::MessageHeader), message.end());
                editRequest(body);
                message.resize(sizeof(ps::MessageHeader));
                message.insert(message.end(), body.begin(), body.end());
            }
            Incoming call;
            // A failure to move the message on either end becomes E_FAIL from the transport.
            if (!callerEnd->Send(message) || !calleeEnd->Receive(&call, 5000)) return E_FAIL;
            // The Reader covers only the received body, so the stub decodes whatever the edited
            // request carried.
            ps::Reader in(call.body.data(), call.body.size());
            Bytes body;
            Writer out(&body);
            // The stub serves under the stub side's session. Ids named back with the receivers'
            // tag are therefore looked up among the objects World exported on that side.
            ps::CallContext ctx(stubSide.get());
            // Serve writes the status that goes back. E_UNEXPECTED is what would go back if it
            // returned true without writing one.
            HRESULT status = E_UNEXPECTED;
            // A false from Serve means the request was malformed and nothing is answered. The
            // transport then returns RPC_E_DISCONNECTED, which every BadRequest row expects as the
            // caller's status. Those rows also expect the proxy's session to stay alive.
            if (!SlotT::Serve(callee, in, out, ctx, &status)) {
                t.badRequest = true;
                return RPC_E_DISCONNECTED; // as the callee closes the connection such a request came by
            }
            // The reply is edited only after the callee ran. That is why a BadReply row still
            // counts one call.
            if (editReply) editReply(body);
            // Answer frames the body under the call's header with the callee's status. The
            // caller's end then receives it into r, which InvokeWith decodes after this lambda
            // returns S_OK.
            if (!wire::Answer(*calleeEnd, call, status, body) || !callerEnd->Receive(r, 5000)) return E_FAIL;
            return S_OK;
        });
        // The proxy session is checked after decoding. A reply it could not parse gives that
        // session up, which badReply records. A refusal such as E_NOINTERFACE leaves the session
        // alive.
        t.badReply = proxySide->Dead();
        return t;
    }
};

// The callee: one method per kind family. It records what it was handed and answers what the row set.
class Target final : public IUnknown {
public:
    // Only IUnknown is answered. A Target exported as IUnknown therefore cannot stand in for an
    // IStream.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The count is kept, but Release never deletes. The Target is a member of World and ends with
    // it.
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; } // lives in the test's World

    // Each argument is recorded so a check can see what the stub decoded: World's defaults of 7,
    // 0.5 and IID_IStream.
    HRESULT Values(int32_t i, double d, REFIID iid)
    {
        ++calls;
        seenInt = i;
        seenDouble = d;
        seenIid = iid;
        return status;
    }
    // std::exchange records the caller's value and writes answerInt over it. With World's defaults
    // the callee sees 5 and the caller gets 9 back.
    HRESULT Update(int32_t* value)
    {
        ++calls;
        seenNull = !value;
        if (value) seenInt = std::exchange(*value, answerInt);
        return status;
    }
    // A null pointer is only flagged and leaves seenText as it was. Checks therefore tell null
    // from empty by seenNull.
    HRESULT SetName(const WCHAR* text)
    {
        ++calls;
        seenNull = !text;
        if (text) seenText = text;
        return status;
    }
    // seenSize records the capacity as the stub passed it, which may already be cut to
    // kMaxTextUnits. At most capacity units are copied and no terminator is added. answerText
    // "abc\0xy" with capacity 8 copies all 6 units, the terminator among them.
    HRESULT GetName(int32_t index, WCHAR* text, int32_t capacity)
    {
        ++calls;
        seenInt = index;
        seenSize = uint32_t(capacity);
        seenNull = !text;
        if (text) std::copy_n(answerText.begin(), std::min<size_t>(answerText.size(), size_t(capacity)), text);
        return status;
    }
    // seenSize is recorded even for null data. The null row expects the caller's 3 to arrive.
    HRESULT Write(const void* data, ULONG size)
    {
        ++calls;
        seenNull = !data;
        seenSize = size;
        if (data) seenBytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return status;
    }
    // Up to size bytes of answerBytes are copied, whatever answerCount says. The count is written
    // only into a place the stub supplied, and seenCount records whether there was one.
    HRESULT Read(void* data, ULONG size, ULONG* read)
    {
        ++calls;
        seenNull = !data;
        seenSize = size;
        if (data)
            std::copy_n(answerBytes.begin(), std::min<size_t>(answerBytes.size(), size), static_cast<uint8_t*>(data));
        if (read) *read = answerCount;
        seenCount = read != nullptr;
        return status;
    }
    // seenProxy separates a proxy for the caller's stream from the stub side's own stream named
    // back.
    HRESULT Keep(IStream* stream)
    {
        ++calls;
        seenObject = stream; // compared, never used: the stub releases it after the call
        seenProxy = ps::FindProxy(stream) != nullptr;
        return status;
    }
    // The AddRef is the reference handed out. World's destructor drops it on the caller's side.
    HRESULT Hand(REFIID iid, void** out)
    {
        ++calls;
        seenIid = iid;
        seenNull = !out;
        if (out) {
            *out = answerObject;
            if (answerObject) answerObject->AddRef();
        }
        return status;
    }
    // Sizes are channels × frames × bytes, clamped at zero. With World's defaults that is 2 × 4 ×
    // 4 = 32 bytes each way, the size of samplesIn and samplesOut.
    HRESULT Mix(const void* in, int32_t inChannels, void* out, int32_t outChannels, int32_t frames, int32_t bytes)
    {
        ++calls;
        seenInt = frames;
        seenNull = !in;
        const size_t inSize = size_t(std::max(inChannels * frames * bytes, 0));
        const size_t outSize = size_t(std::max(outChannels * frames * bytes, 0));
        if (in) seenBytes.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
        // The output: the input inverted, as far as there is input; a mark after it.
        for (size_t i = 0; out && i < outSize; ++i)
            static_cast<uint8_t*>(out)[i] = uint8_t(in && i < inSize ? ~seenBytes[i] : 0x5A);
        // The same status is returned whether or not any output was written. The failed-block rows
        // rely on the stub not copying it back.
        return status;
    }

    // Takes the events and sends each back, as far as the room goes.
    HRESULT Events(const ZUVSTEVENTLIST* in, ZUVSTEVENTBUFFER* out)
    {
        // Events are written at out->count and go up to both the list's count and the room's
        // capacity. This relies on the buffer the stub hands in starting its count at zero.
        ++calls;
        seenNull = !in;
        seenInt = in ? in->count : -1;
        if (in && in->sysex) seenBytes.assign(in->sysex, in->sysex + in->sysexBytes);
        for (int32_t i = 0; in && out && i < in->count && i < out->capacity; ++i)
            out->events[out->count++] = in->events[i];
        // SysEx is copied only whole. When the bytes exceed sysexCapacity, none are copied and
        // sysexBytes stays as it was.
        if (in && out && in->sysexBytes <= out->sysexCapacity) {
            std::copy_n(in->sysex, in->sysexBytes, out->sysex);
            out->sysexBytes = in->sysexBytes;
        }
        return status;
    }

    // This is World's own hold.
    ULONG refs = 1;
    int calls = 0;
    // Every method returns this whatever it was given. Rows set it to E_FAIL to test failure
    // paths.
    HRESULT status = S_OK;
    int32_t answerInt = 9;
    std::u16string answerText;
    Bytes answerBytes;
    ULONG answerCount = 0;
    // The Target does not own this. Hand adds a reference for each caller it hands the object to.
    IUnknown* answerObject = nullptr;

    // Each method writes only the fields it deals with. A check reads only those its slot's method
    // sets.
    int32_t seenInt = 0;
    double seenDouble = 0;
    IID seenIid {};
    bool seenNull = false, seenCount = false, seenProxy = false;
    std::u16string seenText;
    uint32_t seenSize = 0;
    Bytes seenBytes;
    const void* seenObject = nullptr;
};

// Ids of the objects each side has exported before every call (the peer may name them back).
constexpr uint64_t kCalleeObject = 1, kCalleeStream = 2, kCallerObject = 1, kCallerStream = 2;
// textOut is filled with this, so a 'Z' left in a unit shows the reply never wrote that unit.
constexpr WCHAR kUnset = u'Z';

// Both sides of one call, and the caller's memory.
struct World {
    // peers is declared first, so it is built before the callee and destroyed after it.
    Peers peers;
    Target callee, callerObject;
    // The two streams are memory streams. calleeStream is exported on the stub side and
    // callerStream on the proxy side. Each holds one reference of World's, dropped in the
    // destructor.
    IStream* calleeStream = nullptr;
    IStream* callerStream = nullptr;

    int32_t i = 7;
    double d = 0.5;
    IID iid = IID_IStream;
    int32_t value = 5;
    bool null = false; // the pointer argument of the family is null
    // This is the second pointer of the family: the count's place for bytes out, or the room for
    // events.
    bool secondNull = false;
    std::u16string text = u"abc";
    // Eight units match capacity.
    WCHAR textOut[8];
    int32_t capacity = 8;
    Bytes bytes {1, 2, 3};
    // This is the size for both bytes in and bytes out, equal to the three bytes above.
    ULONG size = 3;
    uint8_t bytesOut[8];
    // This marks the caller's count, so a row can tell it was never written.
    ULONG count = 0xDEAD;
    void* handed = nullptr;
    // 2 × 4 × 4 gives the 32-byte blocks of samplesIn and samplesOut.
    int32_t inChannels = 2, outChannels = 2, frames = 4, bytesPerSample = 4;
    Bytes samplesIn, samplesOut;
    // A note and a SysEx message in; room for four events and 16 SysEx bytes back.
    ZUVSTEVENT events[2] = {{ZUVSTEVENT_MIDI, 3, 0, 3, 0, 0, 0, {0x90, 60, 100, 0}, 0, 0, {}},
                            {ZUVSTEVENT_SYSEX, 5, 0, 4, 0, 0, 0, {}, 0, 0, {}}};
    uint8_t sysex[4] = {0xF0, 1, 2, 0xF7};
    // The list names both events and all four SysEx bytes.
    ZUVSTEVENTLIST eventsIn {events, 2, sysex, 4};
    ZUVSTEVENT back[4] = {};
    uint8_t sysexBack[16] = {};
    // The room's count starts at -1, so the failed-block row can check nothing was written back.
    ZUVSTEVENTBUFFER eventsOut {back, 4, sysexBack, 16, -1, 0, -1};

    World()
    {
        // Any unit the reply leaves alone still reads kUnset.
        std::fill(std::begin(textOut), std::end(textOut), kUnset);
        // 0xEE marks the bytes a reply did not reach.
        std::fill(std::begin(bytesOut), std::end(bytesOut), 0xEE);
        // Bytes 0 to 31 differ from each other, so the inverted output shows each byte went to its
        // own place.
        for (uint8_t b = 0; b < 32; ++b) samplesIn.push_back(b);
        samplesOut.assign(32, 0xEE);
        ZuCreateMemoryStream(nullptr, 0, &calleeStream);
        ZuCreateMemoryStream(nullptr, 0, &callerStream);
        // Each side numbers its exports from 1 in order. The k constants rely on this order, and
        // these checks fail if the ids differ.
        EXPECT_EQ(peers.stubSide->ExportObject(&callee, IID_IUnknown), kCalleeObject);
        EXPECT_EQ(peers.stubSide->ExportObject(calleeStream, IID_IStream), kCalleeStream);
        EXPECT_EQ(peers.proxySide->ExportObject(&callerObject, IID_IUnknown), kCallerObject);
        EXPECT_EQ(peers.proxySide->ExportObject(callerStream, IID_IStream), kCallerStream);
    }
    ~World()
    {
        // handed may be a proxy on the proxy side, so it is released while the sessions still
        // exist.
        if (handed) static_cast<IUnknown*>(handed)->Release();
        // Both sessions are terminated before World drops the streams' references.
        peers.proxySide->Terminate();
        peers.stubSide->Terminate();
        calleeStream->Release();
        callerStream->Release();
    }
};

// A row is one case: how the call is set up and broken, and what must come of it.
struct Row {
    const char* name;
    void (*setup)(World&); // the arguments and the callee's answer, where they differ from World's
    // These edit the body of the request and of the reply. Null leaves that message as the code
    // wrote it.
    Edit request, reply;
    Outcome outcome;
    HRESULT status;              // what the caller gets
    // This may be null when the outcome and status say all.
    void (*check)(const World&); // what each side saw
};

// Each row gets a fresh World, so no state leaks between rows. args runs after setup, so a setup
// can change the arguments.
template <class SlotT> void RunRows(const std::vector<Row>& rows, typename SlotT::Args (*args)(World&))
{
    for (const Row& row : rows) {
        // Every failure in the row then names it.
        SCOPED_TRACE(row.name);
        World world;
        if (row.setup) row.setup(world);
        const auto trip = world.peers.Call<SlotT>(&world.callee, args(world), row.request, row.reply);
        EXPECT_EQ(trip.status, row.status);
        EXPECT_EQ(trip.sent, row.outcome != Outcome::NotSent);
        EXPECT_EQ(trip.badRequest, row.outcome == Outcome::BadRequest);
        EXPECT_EQ(trip.badReply, row.outcome == Outcome::BadReply);
        // The callee runs in ProxyRefused and BadReply cases because a reply is judged only after
        // the callee answered.
        const bool ran = row.outcome == Outcome::Delivered || row.outcome == Outcome::ProxyRefused ||
                         row.outcome == Outcome::BadReply;
        EXPECT_EQ(world.callee.calls, ran ? 1 : 0);
        if (row.check) row.check(world);
    }
}

// This gives the pointer argument of a family, or null when the row set null.
template <class T> T* Or(World& w, T* p) { return w.null ? nullptr : p; }

// ---- values, and a value the callee reads and writes ----

using ValuesSlot = Slot<&Target::Values, In<int32_t>, In<double>, InIid>;
ValuesSlot::Args ValuesOf(World& w) { return {w.i, w.d, w.iid}; }

TEST(ArgumentKinds, ValuesByValue)
{
    RunRows<ValuesSlot>(
        {
            {"as given", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 EXPECT_EQ(w.callee.seenInt, 7);
                 EXPECT_EQ(w.callee.seenDouble, 0.5);
                 EXPECT_TRUE(w.callee.seenIid == IID_IStream);
             }},
            {"the callee's failure", [](World& w) { w.callee.status = E_FAIL; }, nullptr, nullptr, Outcome::Delivered,
             E_FAIL, nullptr},
            {"a request short of its last byte", nullptr, Cut(1), nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED,
             nullptr},
            {"a request with a byte past its parts", nullptr, Append({0}), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a reply with a byte where nothing comes back", nullptr, nullptr, Append({0}), Outcome::BadReply,
             RPC_E_DISCONNECTED, nullptr},
        },
        ValuesOf);
}

using InOutSlot = Slot<&Target::Update, InOut<int32_t>>;
// This passes World::value, or null.
InOutSlot::Args InOutOf(World& w) { return {Or(w, &w.value)}; }

TEST(ArgumentKinds, ValueInOut)
{
    RunRows<InOutSlot>(
        {
            {"both ways", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // 5 went in from World::value, and answerInt's 9 came back.
                 EXPECT_EQ(w.callee.seenInt, 5);
                 EXPECT_EQ(w.value, 9);
             }},
            {"written back on failure too", [](World& w) { w.callee.status = E_FAIL; }, nullptr, nullptr,
             Outcome::Delivered, E_FAIL, [](const World& w) { EXPECT_EQ(w.value, 9); }},
            {"null stays null", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_TRUE(w.callee.seenNull); }},
            {"a flag neither 0 nor 1", nullptr, Overwrite(0, uint8_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a flag without its value", nullptr, Cut(4), nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"a value after a null flag", [](World& w) { w.null = true; }, Append({1, 0, 0, 0}), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"a reply short of the value", nullptr, nullptr, Cut(1), Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
            {"a value back for a null pointer", [](World& w) { w.null = true; }, nullptr, Append({9, 0, 0, 0}),
             Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
        },
        InOutOf);
}

// ---- text in, and text out into a buffer of a given capacity ----

using TextInSlot = Slot<&Target::SetName, InText>;
// A null pointer stays null, never an empty string.
TextInSlot::Args TextInOf(World& w) { return {w.null ? nullptr : w.text.c_str()}; }

TEST(ArgumentKinds, TextIn)
{
    RunRows<TextInSlot>(
        {
            {"as given", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_EQ(w.callee.seenText, u"abc"); }},
            {"empty, not null", [](World& w) { w.text.clear(); }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // An empty text must arrive as a present empty string, not as null.
                 EXPECT_FALSE(w.callee.seenNull);
                 EXPECT_EQ(w.callee.seenText, u"");
             }},
            {"null stays null", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_TRUE(w.callee.seenNull); }},
            {"longer than any may be", [](World& w) { w.text.assign(size_t(ps::kMaxTextUnits) + 1, u'x'); }, nullptr,
             nullptr, Outcome::NotSent, E_INVALIDARG, nullptr},
            {"a length past the units", nullptr, Overwrite(1, uint32_t(4)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a length short of the units", nullptr, Overwrite(1, uint32_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a length past the limit", nullptr, Replace([](Writer& w) {
                 // A flag and a length past the limit come with no units at all, so the stub must
                 // reject on the length alone.
                 w.Put(uint8_t(1));
                 w.Put(uint32_t(ps::kMaxTextUnits) + 1);
             }),
             nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"a flag neither 0 nor 1", nullptr, Overwrite(0, uint8_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
        },
        TextInOf);
}

using TextOutSlot = Slot<&Target::GetName, In<int32_t>, OutText<2>, Capacity>;
TextOutSlot::Args TextOutOf(World& w) { return {w.i, Or(w, w.textOut), w.capacity}; }

// The reply of a text out: a count of units, then the units.
Edit TextReply(uint32_t count, const std::u16string& units)
{
    // The count is written apart from the units, so a row can make them disagree.
    return Replace([=](Writer& w) {
        w.Put(count);
        w.PutBytes(units.data(), units.size() * sizeof(char16_t));
    });
}

TEST(ArgumentKinds, TextOutWithCapacity)
{
    RunRows<TextOutSlot>(
        {
            {"with its terminator", [](World& w) { w.callee.answerText = std::u16string(u"abc\0xy", 6); }, nullptr,
             nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // Up to the terminator: what lies behind it stays as the caller left it.
                 EXPECT_EQ(std::u16string(w.textOut, 8), std::u16string(u"abc\0ZZZZ", 8));
                 // A capacity of 8 reached the callee as the caller gave it.
                 EXPECT_EQ(w.callee.seenSize, 8u);
             }},
            {"without a terminator", [](World& w) { w.callee.answerText = u"abcd"; }, nullptr, nullptr,
             Outcome::Delivered, S_OK, [](const World& w) { EXPECT_EQ(std::u16string(w.textOut, 8), u"abcdZZZZ"); }},
            {"null stays null", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_TRUE(w.callee.seenNull); }},
            {"a capacity past what a message carries is cut",
             [](World& w) {
                 // A capacity past the limit is cut by the proxy, not refused. The callee copies
                 // only three units, so textOut's 8 units hold them.
                 w.capacity = ps::kMaxTextUnits + 5;
                 w.callee.answerText = std::u16string(u"ab\0", 3);
             },
             nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 EXPECT_EQ(w.callee.seenSize, uint32_t(ps::kMaxTextUnits));
                 // The fourth unit keeps kUnset, as nothing after the terminator came back.
                 EXPECT_EQ(std::u16string(w.textOut, 4), std::u16string(u"ab\0Z", 4));
             }},
            {"a capacity past the limit", nullptr, Overwrite(4, ps::kMaxTextUnits + 1), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a buffer flag neither 0 nor 1", nullptr, Overwrite(8, uint8_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"more units than the caller's capacity", nullptr, nullptr, TextReply(9, std::u16string(9, u'x')),
             Outcome::BadReply, RPC_E_DISCONNECTED,
             [](const World& w) { EXPECT_EQ(std::u16string(w.textOut, 8), u"ZZZZZZZZ"); }},
            {"a count past the units", nullptr, nullptr, TextReply(4, u"ab"), Outcome::BadReply, RPC_E_DISCONNECTED,
             nullptr},
            {"units past the count", nullptr, nullptr, TextReply(1, u"ab"), Outcome::BadReply, RPC_E_DISCONNECTED,
             nullptr},
            {"no text for a buffer given", nullptr, nullptr, Replace([](Writer&) {}), Outcome::BadReply,
             RPC_E_DISCONNECTED, nullptr},
        },
        TextOutOf);
}

// ---- bytes in, and bytes out with the count the callee reports ----

using BytesInSlot = Slot<&Target::Write, InBytes<1>, In<ULONG>>;
// The size goes out even with a null buffer, so null arrives with World's 3.
BytesInSlot::Args BytesInOf(World& w) { return {w.null ? nullptr : w.bytes.data(), w.size}; }

TEST(ArgumentKinds, BytesIn)
{
    RunRows<BytesInSlot>(
        {
            {"as given", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // These are the three bytes of World::bytes, in order.
                 EXPECT_EQ(w.callee.seenBytes, (Bytes {1, 2, 3}));
             }},
            {"none at an address", [](World& w) { w.size = 0; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // A size of 0 with an address keeps the pointer non-null.
                 EXPECT_FALSE(w.callee.seenNull);
                 EXPECT_EQ(w.callee.seenSize, 0u);
             }},
            {"null stays null", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 EXPECT_TRUE(w.callee.seenNull);
                 // The size still reaches the callee when there is no buffer.
                 EXPECT_EQ(w.callee.seenSize, 3u);
             }},
            {"more than a message may carry", [](World& w) { w.size = ps::kMaxBufferBytes + 1; }, nullptr, nullptr,
             Outcome::NotSent, E_OUTOFMEMORY, nullptr},
            {"a size past the bytes", nullptr, Overwrite(0, uint32_t(4)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a size short of the bytes", nullptr, Overwrite(0, uint32_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"a flag neither 0 nor 1", nullptr, Overwrite(4, uint8_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
        },
        BytesInOf);
}

using BytesOutSlot = Slot<&Target::Read, OutBytes<1, 2>, In<ULONG>, OutCount>;
// The count's place is null when secondNull is set.
BytesOutSlot::Args BytesOutOf(World& w)
{
    return {w.null ? nullptr : w.bytesOut, w.size, w.secondNull ? nullptr : &w.count};
}

// The reply of a bytes out: a count of bytes, the bytes, then the count the callee reported.
Edit BytesReply(uint32_t count, const Bytes& bytes, uint32_t reported)
{
    // Each of the three parts is written apart, so rows can make them disagree.
    return Replace([=](Writer& w) {
        w.Put(count);
        w.PutBytes(bytes.data(), bytes.size());
        w.Put(reported);
    });
}

TEST(ArgumentKinds, BytesOutWithCount)
{
    RunRows<BytesOutSlot>(
        {
            {"as many as the callee reports",
             [](World& w) {
                 // The room is 8 and the callee fills in 5 bytes but reports 3. Only the 3
                 // reported bytes reach the caller's buffer.
                 w.size = 8;
                 w.callee.answerBytes = {1, 2, 3, 4, 5};
                 w.callee.answerCount = 3;
             },
             nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // Bytes 3 to 7 keep 0xEE, so the two unreported bytes did not travel.
                 EXPECT_EQ(Bytes(w.bytesOut, w.bytesOut + 8), (Bytes {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
                 EXPECT_EQ(w.count, 3u);
             }},
            {"a count past the buffer sends the buffer",
             [](World& w) {
                 // A reported count of 100 past a room of 4 sends the 4-byte buffer.
                 w.size = 4;
                 w.callee.answerBytes = {1, 2, 3, 4, 5};
                 w.callee.answerCount = 100;
             },
             nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // The fifth byte keeps 0xEE, and the caller still gets the callee's 100.
                 EXPECT_EQ(Bytes(w.bytesOut, w.bytesOut + 5), (Bytes {1, 2, 3, 4, 0xEE}));
                 EXPECT_EQ(w.count, 100u);
             }},
            {"no count asked for: the callee still has one", [](World& w) { w.secondNull = true; }, nullptr, nullptr,
             Outcome::Delivered, S_OK,
             [](const World& w) {
                 // The stub gives the callee a place for the count even though the caller gave
                 // none.
                 EXPECT_TRUE(w.callee.seenCount);
                 // The caller's count keeps its 0xDEAD mark.
                 EXPECT_EQ(w.count, 0xDEADu);
             }},
            {"more than a message may carry", [](World& w) { w.size = ps::kMaxBufferBytes + 1; }, nullptr, nullptr,
             Outcome::NotSent, E_OUTOFMEMORY, nullptr},
            {"any size without a buffer",
             [](World& w) {
                 // Without a buffer, no bytes travel, so a size past the limit is sent as it is.
                 w.null = true;
                 w.size = ps::kMaxBufferBytes + 1;
             },
             nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 EXPECT_TRUE(w.callee.seenNull);
                 // The size arrives unchanged.
                 EXPECT_EQ(w.callee.seenSize, ps::kMaxBufferBytes + 1);
             }},
            {"a size past the limit with a buffer", nullptr, Overwrite(0, ps::kMaxBufferBytes + 1), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"more bytes than the caller's buffer", nullptr, nullptr, BytesReply(4, {1, 2, 3, 4}, 4), Outcome::BadReply,
             RPC_E_DISCONNECTED, [](const World& w) { EXPECT_EQ(w.bytesOut[0], 0xEE); }},
            {"a count of bytes past the bytes", nullptr, nullptr, BytesReply(3, {1, 2}, 2), Outcome::BadReply,
             RPC_E_DISCONNECTED, nullptr},
            {"no reported count", nullptr, nullptr, Cut(4), Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
        },
        BytesOutOf);
}

// ---- interface pointers in, and out under the identifier the caller asks for ----

using IfaceInSlot = Slot<&Target::Keep, InIface<IStream>>;
// This passes callerStream, or null.
IfaceInSlot::Args IfaceInOf(World& w) { return {Or(w, w.callerStream)}; }

// The receivers' tag names an object of the side that reads the part, and the senders' tag one of
// the side that writes it. Only the senders' form is checked against its interface identifier.
Edit InterfacePart(uint8_t tag, uint64_t id, const IID& iid = IID {})
{
    return Replace([=](Writer& w) { wire::PutInterface(w, tag, id, iid); });
}

TEST(ArgumentKinds, InterfaceIn)
{
    // This identifier belongs to no interface the stubs marshal.
    constexpr IID kNotMarshalled {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    RunRows<IfaceInSlot>(
        {
            {"the caller's object as a proxy", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_TRUE(w.callee.seenProxy); }},
            {"null stays null", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_EQ(w.callee.seenObject, nullptr); }},
            {"the callee's own stream named back", nullptr, InterfacePart(wire::kTagReceivers, kCalleeStream), nullptr,
             Outcome::Delivered, S_OK,
             [](const World& w) {
                 // A stream named back comes as the stub side's own pointer, not as a proxy.
                 EXPECT_EQ(w.callee.seenObject, static_cast<const void*>(w.calleeStream));
                 EXPECT_FALSE(w.callee.seenProxy);
             }},
            {"the callee's own object of another kind", nullptr, InterfacePart(wire::kTagReceivers, kCalleeObject),
             nullptr, Outcome::StubRefused, E_NOINTERFACE, nullptr},
            {"an object of the callee's that is not there", nullptr, InterfacePart(wire::kTagReceivers, 99), nullptr,
             Outcome::StubRefused, RPC_E_DISCONNECTED, nullptr},
            {"a sender's object of another interface", nullptr, InterfacePart(wire::kTagSenders, 5, IID_IZuVstMaster),
             nullptr, Outcome::StubRefused, E_NOINTERFACE, nullptr},
            {"a sender's object of an interface not marshalled", nullptr,
             InterfacePart(wire::kTagSenders, 5, kNotMarshalled), nullptr, Outcome::StubRefused, E_NOINTERFACE,
             nullptr},
            {"a tag of no kind", nullptr, InterfacePart(3, 5), nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED,
             nullptr},
            {"a sender's object without its identifier", nullptr, Cut(16), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"an id cut short", nullptr, Replace([](Writer& w) {
                 // A tag followed by only four bytes of id.
                 w.Put(wire::kTagReceivers);
                 w.Put(uint32_t(kCalleeStream));
             }),
             nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
        },
        IfaceInOf);
}

using IfaceOutSlot = Slot<&Target::Hand, InIid, OutIface<0>>;
// The out pointer is the place for handed, or null.
IfaceOutSlot::Args IfaceOutOf(World& w) { return {w.iid, w.null ? nullptr : &w.handed}; }

TEST(ArgumentKinds, InterfaceOutWithIid)
{
    // The callee hands out its stub-side stream, so a reply can carry a real object.
    const auto handsItsStream = [](World& w) { w.callee.answerObject = w.calleeStream; };
    RunRows<IfaceOutSlot>(
        {
            {"the callee's object as a proxy", handsItsStream, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // The callee saw the identifier the caller asked for.
                 EXPECT_TRUE(w.callee.seenIid == IID_IStream);
                 const ps::ProxyCore* proxy = ps::FindProxy(static_cast<IUnknown*>(w.handed));
                 ASSERT_NE(proxy, nullptr);
                 // The proxy carries the id under which the stub side had already exported that
                 // stream.
                 EXPECT_EQ(proxy->Id(), kCalleeStream);
             }},
            {"nowhere to put it", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_TRUE(w.callee.seenNull); }},
            {"the caller's own stream named back", handsItsStream, nullptr,
             InterfacePart(wire::kTagReceivers, kCallerStream), Outcome::Delivered, S_OK,
             [](const World& w) { EXPECT_EQ(w.handed, static_cast<void*>(w.callerStream)); }},
            {"the caller's own object of another kind", handsItsStream, nullptr,
             InterfacePart(wire::kTagReceivers, kCallerObject), Outcome::ProxyRefused, E_NOINTERFACE,
             [](const World& w) { EXPECT_EQ(w.handed, nullptr); }},
            {"an object of another interface than asked", handsItsStream, nullptr,
             InterfacePart(wire::kTagSenders, 7, IID_IZuVstMaster), Outcome::ProxyRefused, E_NOINTERFACE,
             [](const World& w) { EXPECT_EQ(w.handed, nullptr); }},
            {"a flag neither 0 nor 1", nullptr, Overwrite(16, uint8_t(2)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"an identifier cut short", nullptr, Replace([](Writer& w) { w.Put(uint64_t(0)); }), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"a tag of no kind", handsItsStream, nullptr, InterfacePart(3, 7), Outcome::BadReply, RPC_E_DISCONNECTED,
             nullptr},
            {"a byte past the part", handsItsStream, nullptr, Append({0}), Outcome::BadReply, RPC_E_DISCONNECTED,
             nullptr},
            {"no part for a place given", handsItsStream, nullptr, Replace([](Writer&) {}), Outcome::BadReply,
             RPC_E_DISCONNECTED, nullptr},
        },
        IfaceOutOf);
}

// ---- samples in and out, on a socket (the audio lane's shared block is the audio lane tests') ----

using AudioSlot =
    Slot<&Target::Mix, AudioIn<1, 4, 5>, In<int32_t>, AudioOut<3, 4, 5>, In<int32_t>, In<int32_t>, In<int32_t>>;
// The output buffer is never null. Only the input follows the row's null.
AudioSlot::Args AudioOf(World& w)
{
    return {w.null ? nullptr : w.samplesIn.data(),
            w.inChannels,
            w.samplesOut.data(),
            w.outChannels,
            w.frames,
            w.bytesPerSample};
}

// The request: the four counts, then the input's flag and samples, then the output's flag.
constexpr size_t kInputFlagAt = 16, kOutputFlagAt = kInputFlagAt + 1 + 32;

// This is Mix's output for full input: each byte inverted.
Bytes Inverted(const Bytes& b)
{
    Bytes out;
    for (uint8_t x : b) out.push_back(uint8_t(~x));
    return out;
}

TEST(ArgumentKinds, Samples)
{
    RunRows<AudioSlot>(
        {
            {"both ways", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // The callee saw the 32 input bytes, and the caller got each one inverted.
                 EXPECT_EQ(w.callee.seenBytes, w.samplesIn);
                 EXPECT_EQ(w.samplesOut, Inverted(w.samplesIn));
             }},
            {"a failed block leaves the output alone", [](World& w) { w.callee.status = E_FAIL; }, nullptr, nullptr,
             Outcome::Delivered, E_FAIL, [](const World& w) { EXPECT_EQ(w.samplesOut, Bytes(32, 0xEE)); }},
            {"no input", [](World& w) { w.null = true; }, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // With no input, every output byte is Mix's 0x5A mark.
                 EXPECT_TRUE(w.callee.seenNull);
                 EXPECT_EQ(w.samplesOut, Bytes(32, 0x5A));
             }},
            {"more channels than any host has", [](World& w) { w.outChannels = ZUVST_MAX_CHANNELS + 1; }, nullptr,
             nullptr, Outcome::NotSent, E_INVALIDARG, nullptr},
            {"more channels than any host has, on the wire", nullptr, Overwrite(0, int32_t(ZUVST_MAX_CHANNELS + 1)),
             nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"more frames than the samples", nullptr, Overwrite(8, int32_t(5)), nullptr, Outcome::BadRequest,
             RPC_E_DISCONNECTED, nullptr},
            {"an output flag neither 0 nor 1", nullptr, Overwrite(kOutputFlagAt, uint8_t(2)), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"an input flag neither 0 nor 1", nullptr, Overwrite(kInputFlagAt, uint8_t(2)), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"output short of the block", nullptr, nullptr, Cut(1), Outcome::BadReply, RPC_E_DISCONNECTED,
             [](const World& w) { EXPECT_EQ(w.samplesOut, Bytes(32, 0xEE)); }},
            {"output past the block", nullptr, nullptr, Append({0}), Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
            {"output after a failed block", [](World& w) { w.callee.status = E_FAIL; }, nullptr, Append(Bytes(32, 1)),
             Outcome::BadReply, RPC_E_DISCONNECTED, [](const World& w) { EXPECT_EQ(w.samplesOut, Bytes(32, 0xEE)); }},
        },
        AudioOf);
}

// ---- events with a block, on a socket (the lane's shared block is the extension's parity tests') ----

using EventsSlot = Slot<&Target::Events, EventsIn, EventsOut>;
// The list and the room go null apart, by null and secondNull.
EventsSlot::Args EventsOf(World& w) { return {w.null ? nullptr : &w.eventsIn, w.secondNull ? nullptr : &w.eventsOut}; }

// The request: the list's flag, its counts, its records and SysEx bytes, then the room's flag and sizes. The
// reply: the counts, then the records and bytes.
constexpr size_t kCountAt = 1, kSecondOffsetAt = 9 + 40 + 16, kBackSecondOffsetAt = 12 + 40 + 16;

TEST(ArgumentKinds, Events)
{
    RunRows<EventsSlot>(
        {
            {"both ways", nullptr, nullptr, nullptr, Outcome::Delivered, S_OK,
             [](const World& w) {
                 // Both events arrived with their four SysEx bytes.
                 EXPECT_EQ(w.callee.seenInt, 2);
                 EXPECT_EQ(w.callee.seenBytes, Bytes({0xF0, 1, 2, 0xF7}));
                 EXPECT_EQ(w.eventsOut.count, 2);
                 // Nothing is lost, since a room of four holds two events.
                 EXPECT_EQ(w.eventsOut.lost, 0);
                 // 60 is the note byte of the first event, and 5 is the frame offset of the
                 // second.
                 EXPECT_EQ(w.back[0].midi[1], 60);
                 EXPECT_EQ(w.back[1].frameOffset, 5);
                 // The last SysEx byte came back into the room's bytes.
                 EXPECT_EQ(w.sysexBack[3], 0xF7);
             }},
            {"no list, no room", [](World& w) { w.null = w.secondNull = true; }, nullptr, nullptr, Outcome::Delivered,
             S_OK, [](const World& w) { EXPECT_TRUE(w.callee.seenNull); }},
            {"a failed block leaves the room alone", [](World& w) { w.callee.status = E_FAIL; }, nullptr, nullptr,
             Outcome::Delivered, E_FAIL, [](const World& w) { EXPECT_EQ(w.eventsOut.count, -1); }},
            {"SysEx outside its bytes", [](World& w) { w.events[1].dataOffset = 1; }, nullptr, nullptr,
             Outcome::NotSent, E_INVALIDARG, nullptr},
            {"more events than the limit", [](World& w) { w.eventsIn.count = ZUVST_MAX_BLOCK_EVENTS + 1; }, nullptr,
             nullptr, Outcome::NotSent, E_INVALIDARG, nullptr},
            {"more events than the limit, on the wire", nullptr,
             Overwrite(kCountAt, int32_t(ZUVST_MAX_BLOCK_EVENTS + 1)), nullptr, Outcome::BadRequest, RPC_E_DISCONNECTED,
             nullptr},
            {"SysEx outside its bytes, on the wire", nullptr, Overwrite(kSecondOffsetAt, uint32_t(1)), nullptr,
             Outcome::BadRequest, RPC_E_DISCONNECTED, nullptr},
            {"more events back than the room", nullptr, nullptr, Overwrite(0, int32_t(5)), Outcome::BadReply,
             RPC_E_DISCONNECTED, nullptr},
            {"SysEx back outside the bytes sent", nullptr, nullptr, Overwrite(kBackSecondOffsetAt, uint32_t(1)),
             Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
            {"a byte past the reply", nullptr, nullptr, Append({0}), Outcome::BadReply, RPC_E_DISCONNECTED, nullptr},
        },
        EventsOf);
}

} // namespace
