// libFuzzer targets for the wire. By default the host's decoding of replies: every slot of every interface
// through the proxy's own path (request, exchange, reply into the caller's memory), the exchange answering
// with the input. With ZU_FUZZ_REQUESTS the server's decoding of requests: every slot's stub on the library's
// real objects (a factory, an effect over the test plug-in, a memory stream, a master). Every input must end
// in a status; nothing may crash, leak or hang.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "plugins/test_plugin_control.h"
#include "zuvst/launcher.h"
#include "zuvst/streams.h"
#include "zuvstps/descriptions.h"
#include "zuvstps/host_session.h"
#include "zuvstps/server_session.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

namespace {

using namespace zuvst;
using namespace zuvst::ps;

#if !defined(ZU_FUZZ_REQUESTS)

const IID* const kIids[] = {&IID_IUnknown,      &IID_IClassFactory, &IID_IZuVstEffectFactory,
                            &IID_IZuVstEffect,  &IID_IZuVstMaster,  &IID_IStream,
                            &IID_IZuVstEffect2, &IID_IZuVstMaster2, &IID_IZuVstEffect3};

// The caller's memory: every pointer argument points into it, every count is small enough for it.
alignas(16) uint8_t g_memory[512 << 10];
void* g_out = nullptr;
IID g_iid {};

template <class P> P ArgFor()
{
    if constexpr (std::is_reference_v<P>)
        return g_iid;
    else if constexpr (std::is_same_v<P, void**>)
        return &g_out;
    else if constexpr (std::is_pointer_v<P>) {
        using T = std::remove_cv_t<std::remove_pointer_t<P>>;
        if constexpr (std::is_polymorphic_v<T>)
            return nullptr; // no object of ours goes out: the reply alone is under test
        else
            return reinterpret_cast<P>(g_memory);
    } else if constexpr (std::is_floating_point_v<P>)
        return P(0);
    else
        return P(64); // counts, capacities, indices: within the caller's memory for any product of three
}

template <class Tuple> struct ArgsOf;
template <class... P> struct ArgsOf<std::tuple<P...>> {
    static std::tuple<P...> Make() { return std::tuple<P...>(ArgFor<P>()...); }
};

template <class SlotT> void FuzzReply(uint16_t slot, int32_t status, const uint8_t* data, size_t size)
{
    auto session = std::make_shared<HostSession>(1, std::string(), 0);
    const typename SlotT::Args args = ArgsOf<typename SlotT::Args>::Make();
    std::vector<uint8_t> message;
    Incoming reply;
    InvokeWith<SlotT>(session.get(), 1, slot, args, message, reply, [&](Incoming* r) {
        r->header = MessageHeader {};
        r->header.kind = uint16_t(MessageKind::Reply);
        r->header.status = status;
        r->body.assign(data, data + size);
        return S_OK;
    });
    if (g_out) static_cast<IUnknown*>(g_out)->Release();
    g_out = nullptr;
    session->Terminate();
}

#define FUZZ_CASE(transport, n, name, params, args, ...)                                                               \
    case n:                                                                                                            \
        return FuzzReply<Slot<&Iface::name __VA_OPT__(, ) __VA_ARGS__>>(n, status, data, size);
#define FUZZ_INTERFACE(I)                                                                                              \
    void Fuzz_##I(uint16_t slot, int32_t status, const uint8_t* data, size_t size)                                     \
    {                                                                                                                  \
        using Iface [[maybe_unused]] = I;                                                                              \
        if (slot == 0) return FuzzReply<QueryInterfaceSlot>(0, status, data, size);                                    \
        switch (slot) {                                                                                                \
            ZUPS_SLOTS_##I(FUZZ_CASE) default : return;                                                                \
        }                                                                                                              \
    }
ZUPS_INTERFACES(FUZZ_INTERFACE)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    // The first bytes choose the interface, the slot, the status and the identifier the caller asks for.
    const uint8_t which = data[0] % 9, slot = data[1] % 58;
    const int32_t status = (data[2] & 1) ? E_FAIL : S_OK;
    g_iid = *kIids[data[3] % 9];
    std::memset(g_memory, 0, sizeof(g_memory));
    data += 4;
    size -= 4;
    switch (which) {
    case 0: Fuzz_IUnknown(slot, status, data, size); break;
    case 1: Fuzz_IClassFactory(slot, status, data, size); break;
    case 2: Fuzz_IZuVstEffectFactory(slot, status, data, size); break;
    case 3: Fuzz_IZuVstEffect(slot, status, data, size); break;
    case 4: Fuzz_IZuVstMaster(slot, status, data, size); break;
    case 5: Fuzz_IZuVstEffect2(slot, status, data, size); break;
    case 6: Fuzz_IZuVstMaster2(slot, status, data, size); break;
    case 7: Fuzz_IZuVstEffect3(slot, status, data, size); break;
    default: Fuzz_IStream(slot, status, data, size); break;
    }
    return 0;
}

#else

// A master that answers everything, as a host's would.
class QuietMaster final : public IZuVstMaster2 {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        const bool known = riid == IID_IUnknown || riid == IID_IZuVstMaster || riid == IID_IZuVstMaster2;
        *ppv = known ? static_cast<IZuVstMaster2*>(this) : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Automate(int32_t, float) override { return S_OK; }
    HRESULT Idle() override { return S_OK; }
    HRESULT UpdateDisplay() override { return S_OK; }
    HRESULT GetTime(ZUVSTTIMEINFO*) override { return S_FALSE; }
    HRESULT TempoAt(int32_t, int32_t*) override { return S_OK; }
    HRESULT SizeWindow(int32_t, int32_t) override { return S_OK; }
    HRESULT BeginEdit(int32_t) override { return S_OK; }
    HRESULT EndEdit(int32_t) override { return S_OK; }
    HRESULT IoChanged(ZUVSTEFFECTINFO*) override { return S_OK; }
    HRESULT SendEvents(const ZUVSTEVENTLIST*) override { return S_OK; }
    HRESULT GetSampleRate(double*) override { return E_NOTIMPL; }
    HRESULT GetBlockSize(int32_t*) override { return E_NOTIMPL; }
    HRESULT GetProcessLevel(int32_t*) override { return E_NOTIMPL; }
    HRESULT CanDo(const WCHAR*, int32_t*) override { return E_NOTIMPL; }
    HRESULT GetLanguage(int32_t*) override { return E_NOTIMPL; }
    HRESULT GetDirectory(WCHAR*, int32_t) override { return E_NOTIMPL; }
    HRESULT GetVendorString(WCHAR*, int32_t) override { return E_NOTIMPL; }
    HRESULT GetProductString(WCHAR*, int32_t) override { return E_NOTIMPL; }
    HRESULT GetVendorVersion(int32_t*) override { return E_NOTIMPL; }
};

struct Objects {
    IUnknown* factory = nullptr;
    IUnknown* effect = nullptr;
    IUnknown* stream = nullptr;
    QuietMaster master;
    Objects()
    {
        const char* file = ZT_PLUGIN_DIR "/zt_plugin.so";
        dlopen(file, RTLD_NOW | RTLD_LOCAL); // kept open: the control block lives on
        const std::u16string path(file, file + std::strlen(file));
        HRESULT hr;
        effect = static_cast<IZuVstEffect3*>(new CZuVstEffect(path.c_str(), 0, &hr));
        CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory));
        IStream* s = nullptr;
        ZuCreateMemoryStream(nullptr, 0, &s);
        stream = s;
    }
};

// Slots that start work beyond decoding and answering (probes, audio, editor windows) are left out: their
// decoding is that of the kinds the other slots use.
bool Skipped(const IID& iid, uint16_t slot)
{
    if (iid == IID_IZuVstEffectFactory) return slot == 5;
    if (iid == IID_IZuVstEffect3) return slot == 23 || (slot >= 33 && slot <= 37);
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Objects objects;
    if (size < 2) return 0;
    IUnknown* const targets[] = {objects.factory, objects.effect, &objects.master, objects.stream};
    const IID* const kinds[] = {&IID_IZuVstEffectFactory, &IID_IZuVstEffect3, &IID_IZuVstMaster2, &IID_IStream};
    const uint8_t which = data[0] % 4;
    const uint16_t slot = data[1] % 58;
    if (Skipped(*kinds[which], slot)) return 0;
    auto session = std::make_shared<ServerSession>(1, 0);
    // Every object is exported, so that the request may name any of them back (ids 1 to 4).
    for (size_t i = 0; i < 4; ++i) session->ExportObject(targets[i], *kinds[i]);
    std::vector<uint8_t> reply;
    Writer w(&reply);
    Reader r(data + 2, size - 2);
    CallContext ctx(session.get());
    HRESULT status = S_OK;
    ServeSlot(*kinds[which], targets[which], slot, r, w, ctx, &status);
    session->Terminate();
    return 0;
}

#endif
