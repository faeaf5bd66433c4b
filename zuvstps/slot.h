// One slot of an interface: its method and the kind of each argument (kinds.h). The generated proxies and
// stubs (proxies.cpp) are made of it: a proxy calls Request, sends the message by the slot's transport and
// hands the reply to Accept; a stub hands the request to Serve and sends the reply Serve wrote.
#ifndef ZUVST_ZUVSTPS_SLOT_H
#define ZUVST_ZUVSTPS_SLOT_H

#include <initializer_list>
#include <tuple>
#include <utility>

#include "zuvstps/kinds.h"

namespace zuvst::ps {

// The class and the parameter types of a method pointer.
template <class M> struct MethodTraits;
template <class C, class... P> struct MethodTraits<HRESULT (C::*)(P...)> {
    using Class = C;
    using Params = std::tuple<P...>;
};

// A slot as a type, with static members only. Its proxy side runs on the calling thread with the caller's
// arguments (Args: the parameters themselves, the caller's memory); its stub side runs on the thread that
// serves the call and owns everything it decodes until the reply is written (Stores).
template <auto Method, class... K> struct Slot {
    using Traits = MethodTraits<decltype(Method)>;
    using Interface = typename Traits::Class;
    static_assert(std::is_same_v<std::tuple<typename K::Param...>, typename Traits::Params>,
                  "every argument kind must carry the type of its parameter");
    using Args = std::tuple<typename K::Param...>;
    using Stores = std::tuple<typename K::Store...>;
    using Index = std::index_sequence_for<K...>;

    // Proxy side: the request's arguments, the Plain pass then the Sized one (kinds::Pass). A failed status:
    // an argument the proxy refuses; nothing may be sent.
    static HRESULT Request(Writer& w, CallContext& c, const Args& a)
    {
        return [&]<size_t... I>(std::index_sequence<I...>)
        {
            HRESULT hr = S_OK;
            for ([[maybe_unused]] const kinds::Pass pass : {kinds::Pass::Plain, kinds::Pass::Sized})
                ((hr = SUCCEEDED(hr) && K::kPass == pass ? K::template Request<I>(w, c, a) : hr), ...);
            return hr;
        }
        (Index {});
    }

    // Proxy side: the reply into the caller's memory, argument by argument, then what comes only after a
    // successful call; false when the reply does not fit the slot (a byte left over too). The caller's
    // memory may then be written in part.
    static bool Accept(Reader& r, CallContext& c, const Args& a, HRESULT status)
    {
        return [&]<size_t... I>(std::index_sequence<I...>)
        {
            bool ok = (K::template Accept<I>(r, c, a, status) && ...);
            if (ok) ok = ((!K::TravelsAfter(status) || K::template AcceptOnSuccess<I>(r, c, a)) && ...);
            return ok && r.Left() == 0;
        }
        (Index {});
    }

    // The bytes the call's samples take beside the message on the audio path.
    static size_t BulkBound(const Args& a)
    {
        return [&]<size_t... I>(std::index_sequence<I...>) { return (size_t(0) + ... + K::template BulkBound<I>(a)); }
        (Index {});
    }

    // Stub side: reads the request in the passes it was written in, calls the object (unless a part refused
    // the call: then *status is that refusal), writes the reply. False: the request was malformed (a byte
    // left over too), the object was not called and nothing was written.
    static bool Serve(IUnknown* object, Reader& r, Writer& w, CallContext& c, HRESULT* status)
    {
        Stores s {};
        const bool decoded = [&]<size_t... I>(std::index_sequence<I...>)
        {
            bool ok = true;
            for ([[maybe_unused]] const kinds::Pass pass : {kinds::Pass::Plain, kinds::Pass::Sized})
                ((ok = ok && (K::kPass != pass || K::template Decode<I>(r, c, s))), ...);
            return ok && r.Left() == 0;
        }
        (Index {});
        if (decoded) {
            *status = FAILED(c.refused) ? c.refused : [&]<size_t... I>(std::index_sequence<I...>)
            {
                return (static_cast<Interface*>(object)->*Method)(K::template Arg<I>(s)...);
            }
            (Index {});
            [&]<size_t... I>(std::index_sequence<I...>)
            {
                (K::template Reply<I>(w, c, s), ...);
                ((K::TravelsAfter(*status) ? K::template ReplyOnSuccess<I>(w, s) : void()), ...);
            }
            (Index {});
        }
        // What was decoded is dropped on every path (a reference taken before a later part failed too).
        [&]<size_t... I>(std::index_sequence<I...>) { (K::template Finish<I>(s), ...); }
        (Index {});
        return decoded;
    }
};

} // namespace zuvst::ps

#endif
