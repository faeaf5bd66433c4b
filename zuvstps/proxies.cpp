// Proxies and stubs of every marshalled interface, generated from the slot lists in descriptions.h.
#include "zuvstps/descriptions.h"
#include "zuvstps/session.h"

namespace zuvst::ps {

namespace {

// The interfaces an interface inherits, answered by its proxy without a call.
template <class I> bool IsOrBase(const IID& iid)
{
    // Every proxy answers its own IID and IUnknown locally. For example, Proxy<IZuVstEffect3>
    // asked for IZuVstEffect returns true at the IZuVstEffect3 branch, while a request for
    // IClassFactory falls through to false.
    if (iid == IidOf<I>() || iid == IidOf<IUnknown>()) return true;
    if constexpr (std::is_same_v<I, IZuVstEffectFactory>) return iid == IidOf<IClassFactory>();
    if constexpr (std::is_same_v<I, IZuVstEffect2>) return iid == IidOf<IZuVstEffect>();
    // Nothing here recurses, so each ancestor has to be listed directly: IZuVstEffect3 names both
    // IZuVstEffect2 and IZuVstEffect.
    if constexpr (std::is_same_v<I, IZuVstEffect3>)
        return iid == IidOf<IZuVstEffect2>() || iid == IidOf<IZuVstEffect>();
    if constexpr (std::is_same_v<I, IZuVstMaster2>) return iid == IidOf<IZuVstMaster>();
    // Every other interface answers only its own IID and IUnknown.
    return false;
}

// Each proxy is both the interface and a ProxyCore. ProxyCore holds the reference count and the
// InvokeSocket and InvokeAudio calls that the generated methods reach.
template <class I> class Proxy : public I, public ProxyCore {
public:
    using ProxyCore::ProxyCore;
    using Iface = I;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        // A local answer needs no round trip. The pointer handed out is the I* subobject, so one
        // proxy object serves its bases too. The AddRefCore gives the caller the reference it now
        // owns.
        if (IsOrBase<I>(riid)) {
            *ppv = static_cast<I*>(this);
            AddRefCore();
            return S_OK;
        }
        // Any other IID goes to the remote object as slot 0 over the socket. ServeSlot handles
        // slot 0 for every interface before looking at the IID.
        return this->template InvokeSocket<QueryInterfaceSlot>(0, std::forward_as_tuple(riid, ppv));
    }
    // AddRef and Release share the ProxyCore count that QueryInterface's local branch also raises.
    ULONG AddRef() override { return AddRefCore(); }
    ULONG Release() override { return ReleaseCore(); }

protected:
    // A slot's call by the transport its description names; only the one named is instantiated.
    template <Transport T, class SlotT> HRESULT Invoke(uint16_t slot, const typename SlotT::Args& a)
    {
        // Because of if constexpr, the branch not taken is never instantiated, so a slot only has
        // to compile for the transport its description names.
        if constexpr (T == Transport::Audio)
            return this->template InvokeAudio<SlotT>(slot, a);
        else
            return this->template InvokeSocket<SlotT>(slot, a);
    }
};

// Expands once per slot entry. params is the method signature, args the parenthesised argument
// list that forward_as_tuple binds as references, and any extra arguments go to Slot. n is the
// slot number sent with the call.
#define ZUPS_PROXY_METHOD(transport, n, name, params, args, ...)                                                       \
    HRESULT name params override                                                                                       \
    {                                                                                                                  \
        using SlotT = Slot<&Iface::name __VA_OPT__(, ) __VA_ARGS__>;                                                   \
        const typename SlotT::Args a = std::forward_as_tuple args;                                                     \
        return this->template Invoke<Transport::transport, SlotT>(n, a);                                               \
    }

// Defines one final proxy class per interface, with an overriding method for each of its slots.
#define ZUPS_PROXY_CLASS(I)                                                                                            \
    class Proxy_##I final : public Proxy<I> {                                                                          \
    public:                                                                                                            \
        using Proxy<I>::Proxy;                                                                                         \
        ZUPS_SLOTS_##I(ZUPS_PROXY_METHOD)                                                                              \
    };
ZUPS_INTERFACES(ZUPS_PROXY_CLASS)

#define ZUPS_STUB_CASE(transport, n, name, params, args, ...)                                                          \
    case n:                                                                                                            \
        return Slot<&Iface::name __VA_OPT__(, ) __VA_ARGS__>::Serve(object, r, w, c, status);

#define ZUPS_STUB_FUNCTION(I)                                                                                          \
    bool Stub_##I(IUnknown* object, uint16_t slot, Reader& r, Writer& w, CallContext& c, HRESULT* status)              \
    {                                                                                                                  \
        using Iface [[maybe_unused]] = I;                                                                              \
        switch (slot) {                                                                                                \
            ZUPS_SLOTS_##I(ZUPS_STUB_CASE) default : return false;                                                     \
        }                                                                                                              \
    }
ZUPS_INTERFACES(ZUPS_STUB_FUNCTION)

#define ZUPS_AUDIO_CASE(transport, n, name, params, args, ...)                                                         \
    if (slot == n) return Transport::transport == Transport::Audio;
#define ZUPS_AUDIO_FUNCTION(I)                                                                                         \
    bool AudioSlot_##I(uint16_t slot) { ZUPS_SLOTS_##I(ZUPS_AUDIO_CASE) return false; }
ZUPS_INTERFACES(ZUPS_AUDIO_FUNCTION)

} // namespace

// Returns nullptr for an IID that is not marshalled or when allocation fails. In that case
// asInterface is left unwritten.
ProxyCore* MakeProxy(const IID& iid, std::shared_ptr<Session> session, uint64_t id, IUnknown** asInterface)
{
// Moving session inside each expansion is sound because only the matching branch runs, and every
// path through it returns. m_self records the same I* that asInterface receives.
#define ZUPS_MAKE(I)                                                                                                   \
    if (iid == IidOf<I>()) {                                                                                           \
        auto* p = new (std::nothrow) Proxy_##I(std::move(session), id, iid);                                           \
        if (!p) return nullptr;                                                                                        \
        static_cast<ProxyCore*>(p)->m_self = static_cast<I*>(p);                                                       \
        *asInterface = static_cast<I*>(p);                                                                             \
        return p;                                                                                                      \
    }
    ZUPS_INTERFACES(ZUPS_MAKE)
#undef ZUPS_MAKE
    return nullptr;
}

// Returns false for an unknown IID or slot. The served slot's Serve decides the result and what
// goes into status.
bool ServeSlot(const IID& iid, IUnknown* object, uint16_t slot, Reader& r, Writer& w, CallContext& c, HRESULT* status)
{
    // Slot 0 is checked before the IID, so a QueryInterface call is served on any object.
    if (slot == 0) return QueryInterfaceSlot::Serve(object, r, w, c, status);
#define ZUPS_SERVE(I)                                                                                                  \
    if (iid == IidOf<I>()) return Stub_##I(object, slot, r, w, c, status);
    // Each Stub_ function switches on the slot number, and its default case returns false.
    ZUPS_INTERFACES(ZUPS_SERVE)
#undef ZUPS_SERVE
    return false;
}

// True only for a slot listed with the Audio transport. An unknown IID or slot gives false. The
// server session asks this with the effect's Process slot to decide whether an export gets an
// audio target.
bool IsAudioSlot(const IID& iid, uint16_t slot)
{
#define ZUPS_AUDIO(I)                                                                                                  \
    if (iid == IidOf<I>()) return AudioSlot_##I(slot);
    ZUPS_INTERFACES(ZUPS_AUDIO)
#undef ZUPS_AUDIO
    return false;
}

// Gives the same answer as the local branch of QueryInterface in a proxy of proxyIid. Any proxyIid
// outside the list gives false.
bool ProxyAnswers(const IID& proxyIid, const IID& wanted)
{
#define ZUPS_ANSWERS(I)                                                                                                \
    if (proxyIid == IidOf<I>()) return IsOrBase<I>(wanted);
    ZUPS_INTERFACES(ZUPS_ANSWERS)
#undef ZUPS_ANSWERS
    return false;
}

// True only for interfaces listed in ZUPS_INTERFACES. A base that is not itself listed gives
// false.
bool IsMarshalled(const IID& iid)
{
#define ZUPS_KNOWN(I)                                                                                                  \
    if (iid == IidOf<I>()) return true;
    ZUPS_INTERFACES(ZUPS_KNOWN)
#undef ZUPS_KNOWN
    return false;
}

} // namespace zuvst::ps
