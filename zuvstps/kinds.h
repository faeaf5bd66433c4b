// Argument kinds: how one argument of a slot travels. A slot is described by its method and one kind per
// parameter (descriptions.h); each kind names the parameter type it carries, so a kind that does not fit
// fails to compile. Kinds have static members only: everything of one call lives in the two tuples below
// and in its CallContext.
//
// Two sides run a kind, in two processes. The proxy side runs on the caller's thread, in the caller's
// process; its `args` are the caller's own parameters, read in Request and written only in Accept and
// AcceptOnSuccess. The stub side runs on the thread serving the call, in the callee's process; its `stores`
// (one Store per kind) are its own, on the stack of Slot::Serve, and last exactly as long as that call: a
// Store may point into the request message, which outlives it.
//
// Every kind K offers, for its position I in the slot:
//   kPass                       which pass of the request it travels in (Pass, below)
//   Request<I>(w, ctx, args)    proxy: puts what the callee needs (may refuse with a status; nothing is sent)
//   Decode<I>(r, ctx, stores)   stub: reads it into its own storage; false when malformed
//   Arg<I>(stores)              stub: what the callee is handed
//   Reply<I>(w, ctx, stores)    stub: puts what the caller gets back, whatever the call's status
//   Accept<I>(r, ctx, args, hr) proxy: writes that into the caller's memory; false when malformed
//   ReplyOnSuccess, AcceptOnSuccess: the same for parts that travel only after a successful call
//   Finish<I>(stores)           stub: drops what it holds (references), once the reply is built
//   BulkBound<I>(args)          proxy: the room its samples take in an audio lane's shared block
//
// A reply is read in argument order: every Accept, then (after a successful call) every AcceptOnSuccess.
// "Malformed" means the peer broke the rules: a caller given such a reply gives the session up (on the
// host, the server goes with it); a callee given such a request closes the connection it came by. A part
// that is well formed but may not be used refuses the call instead (CallContext::refused).
#ifndef ZUVST_ZUVSTPS_KINDS_H
#define ZUVST_ZUVSTPS_KINDS_H

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform/thread_owned.h"
#include "zuvst/interfaces.h"
#include "zuvstps/events.h"
#include "zuvstps/identifiers.h"
#include "zuvstps/wire.h"

namespace zuvst::ps {

class Session;

// The samples of an audio call travel beside its message, in the shared block: both sides work out where
// they lie from the call's own arguments, in argument order, each part at a 64-byte boundary. A view of one
// call's share of its lane's block, which the lane owns; set up by the side running the call for that call.
struct AudioBulk {
    uint8_t* base = nullptr;
    size_t size = 0;
    size_t cursor = 0;      // the next free offset
    size_t outAt = 0;       // host: where the call's output samples lie (an audio call has one output buffer)
    size_t eventsOutAt = 0; // host: where the events the callee sends during the block lie, and their SysEx
    size_t sysexOutAt = 0;
};
constexpr size_t BulkBytes(size_t bytes) { return (bytes + 63) & ~size_t(63); }
// The next part of size bytes; null when it does not fit.
inline uint8_t* PlaceBulk(AudioBulk& bulk, size_t size)
{
    const size_t at = BulkBytes(bulk.cursor);
    if (at > bulk.size || size > bulk.size - at) return nullptr;
    bulk.cursor = at + size;
    return bulk.base + at;
}

// What the parts of one call share, on the stack of the thread that runs the proxy's or the stub's side of
// it. The session is borrowed: it outlives the call.
struct CallContext {
    explicit CallContext(Session* s) : session(s) {}
    Session* session; // where interface pointers are exported and proxied
    // A part that arrived well formed but may not be used (an interface of another kind than its slot
    // declares): the call is refused with this status and nothing is called.
    HRESULT refused = S_OK;
    // Proxy side: the exports lent for this call alone, revoked once it returns.
    std::vector<uint64_t> lent;
    void Refuse(HRESULT status)
    {
        if (SUCCEEDED(refused)) refused = status;
    }
    AudioBulk* bulk = nullptr; // set on the audio path
};

// Interface pointers in messages (session.cpp). The part is a tag (null, the sender's object, the receiver's
// own object) with the object's id and, for the sender's, the interface it is exported as. The writer
// exports the object or names it back (or lends it for the call alone); the reader gets a pointer of
// interface iid it owns one reference of, or null with the call refused when what arrived is not of that
// kind. False: the part is malformed.
void WriteInterface(Writer& w, CallContext& ctx, IUnknown* object, const IID& iid, bool lend = false);
bool ReadInterface(Reader& r, CallContext& ctx, const IID& iid, IUnknown** out);

namespace kinds {

// The passes a request is written and read in, every kind's part of one pass before any of the next. A
// part whose size another argument gives (a buffer beside its count or capacity) waits for the second pass,
// so that the stub has read that count before it reads or sizes the buffer, wherever the count stands among
// the parameters. Replies need no passes: the stub knows every size by then, and so does the proxy.
enum class Pass {
    Plain, // values, flags, text that carries its own length, interface pointers
    Sized, // buffers sized by other arguments
};

// Whether a pointer argument was given: one byte, 0 or 1.
inline void PutFlag(Writer& w, const void* pointer) { w.Put(uint8_t(pointer ? 1 : 0)); }
inline bool GetFlag(Reader& r, uint8_t* flag) { return r.Get(flag) && *flag <= 1; }

// What a kind does by default at each step: nothing. A kind overrides the steps where it has a part.
struct Base {
    static constexpr Pass kPass = Pass::Plain;
    template <size_t I, class A> static HRESULT Request(Writer&, CallContext&, const A&) { return S_OK; }
    template <size_t I, class S> static bool Decode(Reader&, CallContext&, S&) { return true; }
    template <size_t I, class S> static void Reply(Writer&, CallContext&, S&) {}
    template <size_t I, class A> static bool Accept(Reader&, CallContext&, const A&, HRESULT) { return true; }
    template <size_t I, class S> static void Finish(S&) {}
    // Parts that travel only after a successful call, behind every other part.
    static bool TravelsAfter(HRESULT status) { return SUCCEEDED(status); }
    // What a block wrote: a fault in the plug-in's block still hands the host the output as it stands.
    static bool TravelsAfterBlock(HRESULT status) { return SUCCEEDED(status) || status == ZU_E_EXCEPTION; }
    template <size_t I, class S> static void ReplyOnSuccess(Writer&, S&) {}
    template <size_t I, class A> static bool AcceptOnSuccess(Reader&, CallContext&, const A&) { return true; }
    // The bytes this part takes beside the message on the audio path.
    template <size_t I, class A> static size_t BulkBound(const A&) { return 0; }
};

// A value passed by value: its bytes in the request, nothing back.
template <class T> struct In : Base {
    static_assert(std::is_trivially_copyable_v<T>);
    using Param = T;
    using Store = T;
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        w.Put(std::get<I>(a));
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s) { return r.Get(&std::get<I>(s)); }
    template <size_t I, class S> static T Arg(S& s) { return std::get<I>(s); }
};

// A capacity in UTF-16 units for an OutText: cut to what one message carries by the proxy, refused above it
// by the stub. A negative one travels as it is, for the callee to judge.
struct Capacity : In<int32_t> {
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        w.Put(std::min(std::get<I>(a), kMaxTextUnits));
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        return r.Get(&std::get<I>(s)) && std::get<I>(s) <= kMaxTextUnits;
    }
};

// An interface identifier, passed by reference and carried as its 16 bytes.
struct InIid : In<IID> {
    using Param = REFIID;
    template <size_t I, class S> static REFIID Arg(S& s) { return std::get<I>(s); }
};

// A pointer to one value the callee may read and write (null stays null). Request: a flag, then the value
// when present; reply: the value again when present, whatever the call's status.
template <class T> struct InOut : Base {
    static_assert(std::is_trivially_copyable_v<T>);
    using Param = T*;
    struct Store {
        T value {};
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        T* p = std::get<I>(a);
        PutFlag(w, p);
        if (p) w.Put(*p);
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        return !st.present || r.Get(&st.value);
    }
    template <size_t I, class S> static T* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? &st.value : nullptr;
    }
    template <size_t I, class S> static void Reply(Writer& w, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (st.present) w.Put(st.value);
    }
    template <size_t I, class A> static bool Accept(Reader& r, CallContext&, const A& a, HRESULT)
    {
        T* p = std::get<I>(a);
        return !p || r.Get(p);
    }
};

// A count the callee reports (a byte count read): the stub always gives the callee storage, starting at
// zero, so that the bytes beside it can be cut to it; the reply always carries it.
struct OutCount : InOut<ULONG> {
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        if (!InOut<ULONG>::Decode<I>(r, c, s)) return false;
        std::get<I>(s).value = 0;
        return true;
    }
    template <size_t I, class S> static ULONG* Arg(S& s) { return &std::get<I>(s).value; }
    template <size_t I, class S> static void Reply(Writer& w, CallContext&, S& s) { w.Put(std::get<I>(s).value); }
    template <size_t I, class A> static bool Accept(Reader& r, CallContext&, const A& a, HRESULT)
    {
        ULONG value;
        if (!r.Get(&value)) return false;
        if (ULONG* p = std::get<I>(a)) *p = value;
        return true;
    }
};

// Zero-terminated input text (null stays null). Request: a flag, the length in units (at most
// kMaxTextUnits) and the units without a terminator; the stub's copy adds one.
struct InText : Base {
    using Param = const WCHAR*;
    struct Store {
        std::u16string text;
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        const WCHAR* text = std::get<I>(a);
        PutFlag(w, text);
        if (!text) return S_OK;
        uint32_t n = 0;
        while (text[n]) {
            if (++n > uint32_t(kMaxTextUnits)) return E_INVALIDARG;
        }
        w.Put(n);
        w.PutBytes(text, n * sizeof(WCHAR));
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        if (!st.present) return true;
        uint32_t n;
        if (!r.Get(&n) || n > uint32_t(kMaxTextUnits)) return false;
        const uint8_t* units = r.Take(size_t(n) * sizeof(WCHAR));
        if (!units) return false;
        st.text.resize(n);
        std::memcpy(st.text.data(), units, size_t(n) * sizeof(WCHAR));
        return true;
    }
    template <size_t I, class S> static const WCHAR* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.text.c_str() : nullptr;
    }
};

// Output text into the caller's buffer of a capacity given by another argument (or a fixed one). The stub's
// buffer starts filled with a mark, so that units the callee left alone stay as they were at the caller.
constexpr WCHAR kUntouched = 0xFFFF;

// A buffer the callee fills: the stub's own, sized from the other arguments (so it is read in the second
// pass); the request carries only whether the caller gave one. Null stays null.
template <class P, class Buffer> struct OutBuffer : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = P;
    struct Store {
        Buffer buffer;
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        PutFlag(w, std::get<I>(a));
        return S_OK;
    }
    template <size_t I, class S> static bool DecodeSized(Reader& r, S& s, size_t size, typename Buffer::value_type fill)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        if (st.present) st.buffer.assign(size, fill);
        return true;
    }
    template <size_t I, class S> static P Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.buffer.data() : nullptr;
    }
};

// Output text. Reply: the count of units, then the units, at most as many as the caller's capacity; a reply
// with more is malformed, as the proxy would otherwise write past the caller's buffer. Derived gives the
// capacity as the stub sees it (StubUnits) and as the caller gave it (ProxyUnits).
template <class Derived> struct OutTextBase : OutBuffer<WCHAR*, std::u16string> {
    using typename OutBuffer<WCHAR*, std::u16string>::Store;
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        return OutTextBase::template DecodeSized<I>(r, s, size_t(std::max<int32_t>(Derived::StubUnits(s), 1)),
                                                    kUntouched);
    }
    // What the callee wrote: up to its first terminator, else up to the last unit it changed.
    template <size_t I, class S> static void Reply(Writer& w, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        const std::u16string& b = st.buffer;
        uint32_t n = 0;
        const size_t zero = b.find(u'\0');
        if (zero != std::u16string::npos)
            n = uint32_t(zero + 1);
        else {
            const size_t last = b.find_last_not_of(kUntouched);
            n = last == std::u16string::npos ? 0 : uint32_t(last + 1);
        }
        w.Put(n);
        w.PutBytes(b.data(), n * sizeof(WCHAR));
    }
    template <size_t I, class A> static bool Accept(Reader& r, CallContext&, const A& a, HRESULT)
    {
        WCHAR* text = std::get<I>(a);
        if (!text) return true;
        uint32_t n;
        if (!r.Get(&n)) return false;
        const uint8_t* units = r.Take(size_t(n) * sizeof(WCHAR));
        if (!units || int64_t(n) > std::max<int64_t>(Derived::ProxyUnits(a), 0)) return false;
        std::memcpy(text, units, size_t(n) * sizeof(WCHAR));
        return true;
    }
};

template <size_t CapacityIndex> struct OutText : OutTextBase<OutText<CapacityIndex>> {
    template <class S> static int32_t StubUnits(S& s) { return std::get<CapacityIndex>(s); }
    template <class A> static int64_t ProxyUnits(const A& a)
    {
        return std::min<int64_t>(std::get<CapacityIndex>(a), kMaxTextUnits);
    }
};

template <int32_t Units> struct OutFixedText : OutTextBase<OutFixedText<Units>> {
    template <class S> static int32_t StubUnits(S&) { return Units; }
    template <class A> static int64_t ProxyUnits(const A&) { return Units; }
};

// Bytes the caller gives, as many as SizeOf works out from the arguments (at most kMaxBufferBytes).
// Request: a flag, then the bytes; the stub hands the callee a view of them in the request message.
template <class SizeOf> struct BytesIn : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = const void*;
    struct Store {
        const uint8_t* data = nullptr;
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        const void* data = std::get<I>(a);
        const size_t size = SizeOf::Of(a);
        if (data && size > kMaxBufferBytes) return E_OUTOFMEMORY;
        PutFlag(w, data);
        if (data) w.PutBytes(data, size);
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        if (!st.present) return true;
        const size_t size = SizeOf::Of(s);
        st.data = r.Take(size);
        // A present buffer of no bytes still gets an address, as the caller's had one.
        static const uint8_t kNone = 0;
        if (st.data && size == 0) st.data = &kNone;
        return st.data != nullptr;
    }
    template <size_t I, class S> static const void* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.data : nullptr;
    }
};

template <size_t SizeIndex> struct ArgumentSize {
    template <class T> static size_t Of(const T& t) { return size_t(std::get<SizeIndex>(t)); }
};
template <size_t SizeIndex> using InBytes = BytesIn<ArgumentSize<SizeIndex>>;

// Bytes the callee writes into a buffer of the size argument SizeIndex, as many as it reports in the count
// argument CountIndex (an OutCount). Reply: the count of bytes, then the bytes, never more than the size.
template <size_t SizeIndex, size_t CountIndex> struct OutBytes : OutBuffer<void*, std::vector<uint8_t>> {
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        if (std::get<I>(a) && std::get<SizeIndex>(a) > kMaxBufferBytes) return E_OUTOFMEMORY;
        return OutBuffer::Request<I>(w, c, a);
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        const size_t size = std::get<SizeIndex>(s);
        const bool fits = size <= kMaxBufferBytes; // only a buffer that is there must fit a message
        return DecodeSized<I>(r, s, fits ? size : 0, 0) && (fits || !std::get<I>(s).present);
    }
    template <size_t I, class S> static void Reply(Writer& w, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        const uint32_t n = uint32_t(std::min<size_t>(std::get<CountIndex>(s).value, st.buffer.size()));
        w.Put(n);
        w.PutBytes(st.buffer.data(), n);
    }
    template <size_t I, class A> static bool Accept(Reader& r, CallContext&, const A& a, HRESULT)
    {
        void* data = std::get<I>(a);
        if (!data) return true;
        uint32_t n;
        if (!r.Get(&n) || n > std::get<SizeIndex>(a)) return false;
        const uint8_t* bytes = r.Take(n);
        if (!bytes) return false;
        std::memcpy(data, bytes, n);
        return true;
    }
};

// Interleaved audio of channels x frames x bytes-per-sample, each count another argument. Counts that do not
// make a size (negative) carry no samples; the callee refuses them as it would in process.
inline size_t BlockBytes(int64_t c, int64_t f, int64_t b)
{
    if (c < 0 || f < 0 || b < 0) return 0;
    uint64_t n;
    // Every size past the limit comes back as one past it, which every user refuses.
    if (__builtin_mul_overflow(uint64_t(c), uint64_t(f), &n) || __builtin_mul_overflow(n, uint64_t(b), &n) ||
        n > kMaxBufferBytes)
        return size_t(kMaxBufferBytes) + 1;
    return size_t(n);
}
template <size_t Channels, size_t Frames, size_t Bytes, class A> size_t AudioBytes(const A& a)
{
    return BlockBytes(std::get<Channels>(a), std::get<Frames>(a), std::get<Bytes>(a));
}

// Storage of the stub's own for one part of a call, kept per thread (the audio thread serves block after
// block) and per Tag, so that two parts of one call never share it. Null when it cannot be had.
template <class Tag> uint8_t* ThreadScratch(size_t size)
{
    struct Bytes {
        std::vector<uint8_t> bytes;
    };
    Bytes* buffer = platform::ThreadOwned<Bytes>::Get();
    if (!buffer) return nullptr;
    try {
        buffer->bytes.resize(std::max<size_t>(size, 1));
    } catch (...) {
        return nullptr;
    }
    return buffer->bytes.data();
}

// Counts no host can mean are refused before any work, on both sides.
template <size_t Channels, size_t Frames, class A> bool AudioCountsAllowed(const A& a)
{
    return std::get<Channels>(a) <= ZUVST_MAX_CHANNELS && std::get<Frames>(a) <= ZUVST_MAX_BLOCK_FRAMES;
}

// The room a part takes beside the message; none for counts the proxy refuses anyway, so that the refusal
// comes from the proxy's own check and not from the room it would take.
template <size_t Channels, size_t Frames, size_t Bytes, class A> size_t AudioBulkBound(const A& a)
{
    const size_t size = AudioBytes<Channels, Frames, Bytes>(a);
    return AudioCountsAllowed<Channels, Frames>(a) && size <= kMaxBufferBytes ? BulkBytes(size) : 0;
}

// Samples the caller gives. On the audio path the proxy writes them straight into the shared block and the
// stub hands the callee a view of them there; on a socket they follow the flag in the request.
template <size_t Channels, size_t Frames, size_t Bytes> struct AudioIn : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = const void*;
    struct Store {
        const uint8_t* data = nullptr;
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        if (!AudioCountsAllowed<Channels, Frames>(a)) return E_INVALIDARG;
        const void* data = std::get<I>(a);
        const size_t size = AudioBytes<Channels, Frames, Bytes>(a);
        if (data && size > kMaxBufferBytes) return E_OUTOFMEMORY;
        PutFlag(w, data);
        if (!data) return S_OK;
        if (!c.bulk) {
            w.PutBytes(data, size);
            return S_OK;
        }
        uint8_t* at = PlaceBulk(*c.bulk, size);
        if (!at) return E_OUTOFMEMORY;
        if (size) std::memcpy(at, data, size);
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present) || !AudioCountsAllowed<Channels, Frames>(s)) return false;
        if (!st.present) return true;
        const size_t size = AudioBytes<Channels, Frames, Bytes>(s);
        if (size > kMaxBufferBytes) return false;
        st.data = c.bulk ? PlaceBulk(*c.bulk, size) : r.Take(size);
        // A present buffer of no bytes still gets an address, as the caller's had one.
        static const uint8_t kNone = 0;
        if (st.data && size == 0) st.data = &kNone;
        return st.data != nullptr;
    }
    template <size_t I, class S> static const void* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.data : nullptr;
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        return std::get<I>(a) ? AudioBulkBound<Channels, Frames, Bytes>(a) : 0;
    }
};

// The output samples come back only when the call succeeds: a refused block leaves the caller's buffer alone.
// On the audio path the callee writes them straight into the shared block; the reply says how many bytes it
// left there, and the proxy copies them out only once the whole reply has been found to fit the call.
template <size_t Channels, size_t Frames, size_t Bytes> struct AudioOut : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = void*;
    static bool TravelsAfter(HRESULT status) { return TravelsAfterBlock(status); }
    struct Store {
        uint8_t* data = nullptr;
        uint8_t present = 0;
        uint8_t inBulk = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        if (!AudioCountsAllowed<Channels, Frames>(a)) return E_INVALIDARG;
        void* data = std::get<I>(a);
        const size_t size = AudioBytes<Channels, Frames, Bytes>(a);
        if (data && size > kMaxBufferBytes) return E_OUTOFMEMORY;
        PutFlag(w, data);
        if (data && c.bulk) {
            uint8_t* at = PlaceBulk(*c.bulk, size);
            if (!at) return E_OUTOFMEMORY;
            c.bulk->outAt = size_t(at - c.bulk->base);
        }
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present) || !AudioCountsAllowed<Channels, Frames>(s)) return false;
        if (!st.present) return true;
        const size_t size = AudioBytes<Channels, Frames, Bytes>(s);
        if (size > kMaxBufferBytes) return false;
        if (c.bulk) {
            st.inBulk = 1;
            st.data = PlaceBulk(*c.bulk, size);
            return st.data != nullptr;
        }
        st.data = ThreadScratch<AudioOut>(size);
        return st.data != nullptr;
    }
    template <size_t I, class S> static void* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.data : nullptr;
    }
    template <size_t I, class S> static void ReplyOnSuccess(Writer& w, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        const size_t size = AudioBytes<Channels, Frames, Bytes>(s);
        if (st.inBulk)
            w.Put(uint32_t(size));
        else
            w.PutBytes(st.data, size);
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        return std::get<I>(a) ? AudioBulkBound<Channels, Frames, Bytes>(a) : 0;
    }
    template <size_t I, class A> static bool AcceptOnSuccess(Reader& r, CallContext& c, const A& a)
    {
        void* data = std::get<I>(a);
        if (!data) return true;
        const size_t size = AudioBytes<Channels, Frames, Bytes>(a);
        const uint8_t* bytes;
        if (c.bulk) {
            // Where the samples lie is the proxy's own reckoning; the reply only has to agree on their size.
            uint32_t n;
            if (!r.Get(&n) || n != size) return false;
            bytes = c.bulk->base + c.bulk->outAt;
        } else if (!(bytes = r.Take(size))) {
            return false;
        }
        std::memcpy(data, bytes, size);
        return true;
    }
};

// Planar samples: one buffer per channel, channels x frames samples of the type another argument names
// (ZUSAMPLETYPE_FLOAT32 or FLOAT64). On the audio path the channels lie one after the other in one part of
// the shared block; the stub hands the callee a table of pointers into it.
inline int64_t PlanarSampleBytes(ZUSAMPLETYPE type)
{
    return type == ZUSAMPLETYPE_FLOAT32 ? 4 : type == ZUSAMPLETYPE_FLOAT64 ? 8 : -1;
}
template <size_t Channels, size_t Frames, size_t Type> struct PlanarShape {
    template <class A> static bool Allowed(const A& a)
    {
        return std::get<Channels>(a) >= 0 && std::get<Frames>(a) >= 0 && AudioCountsAllowed<Channels, Frames>(a) &&
               PlanarSampleBytes(std::get<Type>(a)) > 0;
    }
    // Bytes of one channel and of all; only for allowed counts.
    template <class A> static size_t ChannelBytes(const A& a)
    {
        return BlockBytes(1, std::get<Frames>(a), PlanarSampleBytes(std::get<Type>(a)));
    }
    template <class A> static size_t Bytes(const A& a)
    {
        return BlockBytes(std::get<Channels>(a), std::get<Frames>(a), PlanarSampleBytes(std::get<Type>(a)));
    }
    template <class A> static size_t BulkBound(const A& a)
    {
        return Allowed(a) && Bytes(a) <= kMaxBufferBytes ? BulkBytes(Bytes(a)) : 0;
    }
};

// The stub's table of channel pointers, null when the caller gave none.
template <class P> struct ChannelTable {
    P table[ZUVST_MAX_CHANNELS] = {};
    uint8_t* data = nullptr;
    uint8_t present = 0;
    uint8_t inBulk = 0;
    void Point(size_t channels, size_t channelBytes)
    {
        for (size_t i = 0; i < channels; ++i) table[i] = data + i * channelBytes;
    }
};

// Planar samples the caller gives; every channel's buffer must be there.
template <size_t Channels, size_t Frames, size_t Type> struct PlanarIn : Base {
    using Shape = PlanarShape<Channels, Frames, Type>;
    static constexpr Pass kPass = Pass::Sized;
    using Param = const void* const*;
    using Store = ChannelTable<const void*>;
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        if (!Shape::Allowed(a)) return E_INVALIDARG;
        const void* const* channels = std::get<I>(a);
        const size_t n = size_t(std::get<Channels>(a)), each = Shape::ChannelBytes(a);
        if (channels && Shape::Bytes(a) > kMaxBufferBytes) return E_OUTOFMEMORY;
        if (channels)
            for (size_t i = 0; i < n; ++i)
                if (!channels[i]) return E_INVALIDARG;
        PutFlag(w, channels);
        if (!channels) return S_OK;
        uint8_t* at = nullptr;
        if (c.bulk && !(at = PlaceBulk(*c.bulk, Shape::Bytes(a)))) return E_OUTOFMEMORY;
        for (size_t i = 0; i < n; ++i) {
            if (at)
                std::memcpy(at + i * each, channels[i], each);
            else
                w.PutBytes(channels[i], each);
        }
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present) || !Shape::Allowed(s)) return false;
        if (!st.present) return true;
        const size_t size = Shape::Bytes(s);
        if (size > kMaxBufferBytes) return false;
        st.data = const_cast<uint8_t*>(c.bulk ? PlaceBulk(*c.bulk, size) : r.Take(size));
        if (!st.data) return false;
        st.Point(size_t(std::get<Channels>(s)), Shape::ChannelBytes(s));
        return true;
    }
    template <size_t I, class S> static const void* const* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.table : nullptr;
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        return std::get<I>(a) ? Shape::BulkBound(a) : 0;
    }
};

// Planar samples the callee writes, back when the call succeeds or its block faulted (as AudioOut).
template <size_t Channels, size_t Frames, size_t Type> struct PlanarOut : Base {
    using Shape = PlanarShape<Channels, Frames, Type>;
    static constexpr Pass kPass = Pass::Sized;
    using Param = void* const*;
    using Store = ChannelTable<void*>;
    static bool TravelsAfter(HRESULT status) { return TravelsAfterBlock(status); }
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        if (!Shape::Allowed(a)) return E_INVALIDARG;
        void* const* channels = std::get<I>(a);
        if (channels && Shape::Bytes(a) > kMaxBufferBytes) return E_OUTOFMEMORY;
        if (channels)
            for (int32_t i = 0; i < std::get<Channels>(a); ++i)
                if (!channels[i]) return E_INVALIDARG;
        PutFlag(w, channels);
        if (channels && c.bulk) {
            uint8_t* at = PlaceBulk(*c.bulk, Shape::Bytes(a));
            if (!at) return E_OUTOFMEMORY;
            c.bulk->outAt = size_t(at - c.bulk->base);
        }
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present) || !Shape::Allowed(s)) return false;
        if (!st.present) return true;
        const size_t size = Shape::Bytes(s);
        if (size > kMaxBufferBytes) return false;
        st.inBulk = c.bulk ? 1 : 0;
        st.data = c.bulk ? PlaceBulk(*c.bulk, size) : ThreadScratch<PlanarOut>(size);
        if (!st.data) return false;
        st.Point(size_t(std::get<Channels>(s)), Shape::ChannelBytes(s));
        return true;
    }
    template <size_t I, class S> static void* const* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? st.table : nullptr;
    }
    template <size_t I, class S> static void ReplyOnSuccess(Writer& w, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        const size_t size = Shape::Bytes(s);
        if (st.inBulk)
            w.Put(uint32_t(size));
        else
            w.PutBytes(st.data, size);
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        return std::get<I>(a) ? Shape::BulkBound(a) : 0;
    }
    template <size_t I, class A> static bool AcceptOnSuccess(Reader& r, CallContext& c, const A& a)
    {
        void* const* channels = std::get<I>(a);
        if (!channels) return true;
        const size_t size = Shape::Bytes(a), each = Shape::ChannelBytes(a);
        const uint8_t* bytes;
        if (c.bulk) {
            uint32_t n;
            if (!r.Get(&n) || n != size) return false;
            bytes = c.bulk->base + c.bulk->outAt;
        } else if (!(bytes = r.Take(size))) {
            return false;
        }
        for (int32_t i = 0; i < std::get<Channels>(a); ++i) std::memcpy(channels[i], bytes + size_t(i) * each, each);
        return true;
    }
};

// Events the caller gives (ZUVSTEVENTLIST): the counts in the request, then the records and the SysEx
// bytes, in the shared block on the audio path. The stub copies the records out of the block before it
// checks them, so that what it checked is what the callee gets; a list past the limits or with SysEx bytes
// outside its own is malformed (the proxy refuses to send one). Frames are the callee's to check.
struct EventsIn : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = const ZUVSTEVENTLIST*;
    struct Store {
        ZUVSTEVENTLIST list {};
        uint8_t present = 0;
    };
    static size_t RecordBytes(int32_t count) { return size_t(count) * sizeof(ZUVSTEVENT); }
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        const ZUVSTEVENTLIST* list = std::get<I>(a);
        PutFlag(w, list);
        if (!list) return S_OK;
        if (!EventListAllowed(*list, -1)) return E_INVALIDARG;
        w.Put(list->count);
        w.Put(list->sysexBytes);
        const std::pair<const void*, size_t> parts[] = {{list->events, RecordBytes(list->count)},
                                                        {list->sysex, list->sysexBytes}};
        for (const auto& [data, size] : parts) {
            if (!c.bulk) {
                w.PutBytes(data, size);
                continue;
            }
            uint8_t* at = PlaceBulk(*c.bulk, size);
            if (!at) return E_OUTOFMEMORY;
            if (size) std::memcpy(at, data, size);
        }
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        if (!st.present) return true;
        ZUVSTEVENTLIST& list = st.list;
        if (!r.Get(&list.count) || !r.Get(&list.sysexBytes)) return false;
        if (list.count < 0 || list.count > ZUVST_MAX_BLOCK_EVENTS || list.sysexBytes > uint32_t(ZUVST_MAX_SYSEX_BYTES))
            return false;
        const size_t records = RecordBytes(list.count);
        const uint8_t* events = c.bulk ? PlaceBulk(*c.bulk, records) : r.Take(records);
        const uint8_t* sysex = c.bulk ? PlaceBulk(*c.bulk, list.sysexBytes) : r.Take(list.sysexBytes);
        auto* copy = reinterpret_cast<ZUVSTEVENT*>(ThreadScratch<EventsIn>(records));
        if (!events || !sysex || !copy) return false;
        if (records) std::memcpy(copy, events, records);
        list.events = copy;
        list.sysex = sysex;
        return EventListAllowed(list, -1);
    }
    template <size_t I, class S> static const ZUVSTEVENTLIST* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? &st.list : nullptr;
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        const ZUVSTEVENTLIST* list = std::get<I>(a);
        if (!list || !EventCountsAllowed(list->count, list->sysexBytes, list->events, list->sysex)) return 0;
        return BulkBytes(RecordBytes(list->count)) + BulkBytes(list->sysexBytes);
    }
};

// Room for the events the callee sends during a block (ZUVSTEVENTBUFFER). The request carries the room
// (within the limits), the reply after a successful call the counts and, off the audio path, the records
// and bytes; on it they lie in the shared block. The proxy copies the records into the caller's memory
// and checks them there: a reply with more than the room, or a SysEx event outside the bytes sent, is
// malformed.
struct EventsOut : Base {
    static constexpr Pass kPass = Pass::Sized;
    using Param = ZUVSTEVENTBUFFER*;
    static bool TravelsAfter(HRESULT status) { return TravelsAfterBlock(status); }
    struct Store {
        ZUVSTEVENTBUFFER buffer {};
        uint8_t present = 0;
        uint8_t inBulk = 0;
    };
    static int32_t Room(const ZUVSTEVENTBUFFER& b)
    {
        return b.events ? std::clamp<int32_t>(b.capacity, 0, ZUVST_MAX_BLOCK_EVENTS) : 0;
    }
    static uint32_t SysexRoom(const ZUVSTEVENTBUFFER& b)
    {
        return b.sysex ? std::min<uint32_t>(b.sysexCapacity, uint32_t(ZUVST_MAX_SYSEX_BYTES)) : 0;
    }
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        ZUVSTEVENTBUFFER* b = std::get<I>(a);
        PutFlag(w, b);
        if (!b) return S_OK;
        const int32_t room = Room(*b);
        const uint32_t sysexRoom = SysexRoom(*b);
        w.Put(room);
        w.Put(sysexRoom);
        if (c.bulk) {
            uint8_t* events = PlaceBulk(*c.bulk, EventsIn::RecordBytes(room));
            uint8_t* sysex = PlaceBulk(*c.bulk, sysexRoom);
            if (!events || !sysex) return E_OUTOFMEMORY;
            c.bulk->eventsOutAt = size_t(events - c.bulk->base);
            c.bulk->sysexOutAt = size_t(sysex - c.bulk->base);
        }
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!GetFlag(r, &st.present)) return false;
        if (!st.present) return true;
        ZUVSTEVENTBUFFER& b = st.buffer;
        if (!r.Get(&b.capacity) || !r.Get(&b.sysexCapacity)) return false;
        if (b.capacity < 0 || b.capacity > ZUVST_MAX_BLOCK_EVENTS || b.sysexCapacity > uint32_t(ZUVST_MAX_SYSEX_BYTES))
            return false;
        const size_t records = EventsIn::RecordBytes(b.capacity);
        st.inBulk = c.bulk ? 1 : 0;
        uint8_t* events = c.bulk ? PlaceBulk(*c.bulk, records) : ThreadScratch<EventsOut>(records);
        b.sysex = c.bulk ? PlaceBulk(*c.bulk, b.sysexCapacity) : ThreadScratch<ZUVSTEVENTLIST>(b.sysexCapacity);
        b.events = reinterpret_cast<ZUVSTEVENT*>(events);
        return events && b.sysex;
    }
    template <size_t I, class S> static ZUVSTEVENTBUFFER* Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? &st.buffer : nullptr;
    }
    template <size_t I, class S> static void ReplyOnSuccess(Writer& w, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        // The callee's counts are kept within the room it had.
        const ZUVSTEVENTBUFFER& b = st.buffer;
        const int32_t count = std::clamp(b.count, 0, b.capacity);
        const uint32_t bytes = std::min(b.sysexBytes, b.sysexCapacity);
        w.Put(count);
        w.Put(bytes);
        w.Put(b.lost);
        if (st.inBulk) return;
        w.PutBytes(b.events, EventsIn::RecordBytes(count));
        w.PutBytes(b.sysex, bytes);
    }
    template <size_t I, class A> static size_t BulkBound(const A& a)
    {
        const ZUVSTEVENTBUFFER* b = std::get<I>(a);
        return b ? BulkBytes(EventsIn::RecordBytes(Room(*b))) + BulkBytes(SysexRoom(*b)) : 0;
    }
    template <size_t I, class A> static bool AcceptOnSuccess(Reader& r, CallContext& c, const A& a)
    {
        ZUVSTEVENTBUFFER* b = std::get<I>(a);
        if (!b) return true;
        int32_t count, lost;
        uint32_t bytes;
        if (!r.Get(&count) || !r.Get(&bytes) || !r.Get(&lost)) return false;
        if (count < 0 || count > Room(*b) || bytes > SysexRoom(*b) || lost < 0) return false;
        const size_t records = EventsIn::RecordBytes(count);
        const uint8_t* events = c.bulk ? c.bulk->base + c.bulk->eventsOutAt : r.Take(records);
        const uint8_t* sysex = c.bulk ? c.bulk->base + c.bulk->sysexOutAt : r.Take(bytes);
        if (!events || !sysex) return false;
        if (records) std::memcpy(b->events, events, records);
        if (bytes) std::memcpy(b->sysex, sysex, bytes);
        for (int32_t i = 0; i < count; ++i)
            if (!EventAllowed(b->events[i], bytes, -1)) return false;
        b->count = count;
        b->sysexBytes = bytes;
        b->lost = lost;
        return true;
    }
};

// A record passed in by pointer to const: a flag, then the record when present (null stays null).
template <class T> struct InRecord : Base {
    static_assert(std::is_trivially_copyable_v<T>);
    using Param = const T*;
    using Store = typename InOut<T>::Store;
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        const T* p = std::get<I>(a);
        PutFlag(w, p);
        if (p) w.Put(*p);
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        return InOut<T>::template Decode<I>(r, c, s);
    }
    template <size_t I, class S> static const T* Arg(S& s) { return InOut<T>::template Arg<I>(s); }
};

// An interface pointer passed in, as an interface part (WriteInterface). The proxy's session keeps the
// caller's object exported until the peer releases it; the stub's reference lasts for the call, and the
// callee takes its own to keep it. What arrives must be an I_ (asked of the object itself when it is the
// stub's own), else the call is refused with E_NOINTERFACE.
template <class I_> struct InIface : Base {
    using Param = I_*;
    using Store = IUnknown*;
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        WriteInterface(w, c, std::get<I>(a), IidOf<I_>());
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext& c, S& s)
    {
        return ReadInterface(r, c, IidOf<I_>(), &std::get<I>(s));
    }
    template <size_t I, class S> static I_* Arg(S& s) { return static_cast<I_*>(std::get<I>(s)); }
    template <size_t I, class S> static void Finish(S& s)
    {
        if (IUnknown* p = std::get<I>(s)) p->Release();
        std::get<I>(s) = nullptr;
    }
};

// An interface pointer handed out under the IID that another argument names. Request: whether the caller
// gave somewhere to put it; reply: an interface part. The stub's session keeps the callee's object
// exported for the peer; the caller owns the reference it is handed (a proxy, or its own object back).
template <size_t IidIndex> struct OutIface : Base {
    using Param = void**;
    struct Store {
        void* object = nullptr;
        uint8_t present = 0;
    };
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext&, const A& a)
    {
        PutFlag(w, std::get<I>(a));
        return S_OK;
    }
    template <size_t I, class S> static bool Decode(Reader& r, CallContext&, S& s)
    {
        Store& st = std::get<I>(s);
        return GetFlag(r, &st.present);
    }
    template <size_t I, class S> static void** Arg(S& s)
    {
        Store& st = std::get<I>(s);
        return st.present ? &st.object : nullptr;
    }
    template <size_t I, class S> static void Reply(Writer& w, CallContext& c, S& s)
    {
        Store& st = std::get<I>(s);
        if (!st.present) return;
        WriteInterface(w, c, static_cast<IUnknown*>(st.object), std::get<IidIndex>(s));
    }
    template <size_t I, class S> static void Finish(S& s)
    {
        Store& st = std::get<I>(s);
        if (st.object) static_cast<IUnknown*>(st.object)->Release(); // the export holds its own reference
        st.object = nullptr;
    }
    template <size_t I, class A> static bool Accept(Reader& r, CallContext& c, const A& a, HRESULT)
    {
        void** out = std::get<I>(a);
        if (!out) return true;
        IUnknown* object = nullptr;
        if (!ReadInterface(r, c, std::get<IidIndex>(a), &object)) return false;
        *out = object;
        return true;
    }
};

// An interface pointer lent for the call alone (a stream to save into or load from): once the call has
// returned, the callee's uses of it fail with RPC_E_DISCONNECTED.
template <class I_> struct LentIface : InIface<I_> {
    template <size_t I, class A> static HRESULT Request(Writer& w, CallContext& c, const A& a)
    {
        WriteInterface(w, c, std::get<I>(a), IidOf<I_>(), true);
        return S_OK;
    }
};

} // namespace kinds
} // namespace zuvst::ps

#endif
