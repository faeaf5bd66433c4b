#include "zuvstwrap/server/server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "faultgrove/faultgrove.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "zuvst/launcher.h"
#include "zuvst/support.h"
#include "zuvstps/apartment.h"
#include "zuvstwrap/factory.h"
#include "zuvstwrap/lifetime.h"
#include "zuvstwrap/server/command_line.h"
#include "zuvstwrap/server_start.h"
#include "zuvstwrap/zuvsteffect/host_callback.h"

namespace zuvst {

namespace {

uint32_t g_dwRegister = 0;

// The root window's terminal form: the server says on the terminal that it runs, and SIGINT, SIGTERM or
// SIGHUP close it, through the close handling of a window. Made by ServerMain, it owns itself: it deletes
// itself when closed. Everything runs on the apartment thread; g_hwndRoot is non-zero while it is up.
class RootWindow {
public:
    static RootWindow* Create()
    {
        auto* window = new (std::nothrow) RootWindow;
        if (!window) return nullptr;
        window->m_signals = platform::WatchCloseSignals();
        if (window->m_signals < 0) {
            delete window;
            return nullptr;
        }
        g_hwndRoot.store(reinterpret_cast<uintptr_t>(window)); // what WM_CREATE does once the window is made
        return window;
    }
    void Show()
    {
        std::fprintf(stderr, "ZuVstServer: process %u serves plug-ins; SIGINT, SIGTERM or SIGHUP closes it\n",
                     platform::CurrentProcessId());
        ps::Apartment::Get().AddWatch(m_signals, [this] { OnSignal(); });
    }

private:
    void OnSignal()
    {
        if (!platform::TakeCloseSignal(m_signals)) return;
        // WM_CLOSE: the window is no longer up. WM_NCDESTROY: the loop ends unless something is still in use.
        g_hwndRoot.store(0);
        ps::Apartment::Get().RemoveWatch(m_signals);
        platform::CloseFd(m_signals);
        const bool inUse = IsServerInUse();
        delete this;
        if (!inUse) platform::PostThreadMessage(platform::CurrentThreadId(), platform::kMsgQuit, 0, 0);
    }
    int m_signals = -1;
};

// A server whose host has ended and that serves no session has nothing more to do.
std::atomic<bool> g_hostGone {false};
std::atomic<bool> g_apartmentBack {false};
std::atomic<bool> g_loopEnded {false};
// How long the apartment gets to come back once its host is gone, and the process to end once its loop has.
constexpr auto kOrphanGrace = std::chrono::seconds(3);

void QuitIfOrphaned()
{
    if (g_hostGone.load() && ps::Apartment::Get().SessionCount() == 0 && g_hwndRoot.load() == 0)
        platform::PostThreadMessage(platform::CurrentThreadId(), platform::kMsgQuit, 0, 0);
}

template <typename Condition> bool WaitFor(Condition done, std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The host is watched from a thread of its own, as the apartment may be stuck for ever in a plug-in (a masked
// hang, a hang in a library's initialisation). Once the host is gone the apartment is asked to quit by the
// lifetime rule; if it does not come back within the grace, the process ends here. An ended loop gets the same
// grace for the way out, which a plug-in thread holding the loader's lock would keep waiting for ever.
void WatchHost()
{
    ps::Apartment::Get().SetSessionEndedHook(QuitIfOrphaned);
    const uint32_t host = platform::ParentProcessId();
    const int watch = host > 1 ? platform::OpenProcessWatch(host) : -1;
    std::thread([watch] {
        while (!g_loopEnded.load()) {
            if (watch >= 0 && !g_hostGone.load() && platform::WaitReadable(watch, 100)) {
                g_hostGone.store(true);
                ps::Apartment::Get().Post([] {
                    g_apartmentBack.store(true);
                    QuitIfOrphaned();
                });
                if (!WaitFor([] { return g_apartmentBack.load(); }, kOrphanGrace)) std::_Exit(0);
            } else if (watch < 0 || g_hostGone.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        std::this_thread::sleep_for(kOrphanGrace);
        std::_Exit(0);
    }).detach();
}

} // namespace

bool IsServerInUse() { return g_hwndRoot.load() != 0 || g_cServerLocks.load() != 0 || g_cLiveEffects.load() != 0; }

HRESULT RegisterServerClassObject(uint32_t threadId, const WCHAR* vendor, const WCHAR* product)
{
    uint32_t expected = 0;
    g_idMainThread.compare_exchange_strong(expected, threadId);
    if (g_dwRegister != 0) return S_FALSE;
    SetHostStrings(vendor, product);
    IUnknown* factory = nullptr;
    HRESULT hr = CreateEffectFactory(IID_IUnknown, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = ps::Apartment::Get().RegisterClassObject(ServerClassId(platform::CurrentProcessId()), factory, &g_dwRegister);
    factory->Release();
    return hr;
}

HRESULT RevokeServerClassObject()
{
    if (g_dwRegister == 0) return S_FALSE;
    const HRESULT hr = ps::Apartment::Get().RevokeClassObject(g_dwRegister);
    g_dwRegister = 0;
    return hr;
}

int ServerMain(int argc, char** argv)
{
    // Before any thread: nothing of the server outlives it. Its group's guardian ends the children its
    // plug-ins forked once the server has ended, and the server once its host has gone and it has not
    // followed within its own grace and two seconds more (a server its plug-in stopped cannot follow).
    platform::StartGroupGuardian(platform::ParentProcessId(),
                                 uint32_t(std::chrono::milliseconds(kOrphanGrace).count()) + 2000);
    ZuKernel_Startup(nullptr, nullptr);
    CommandLineArgs args = MakeCommandLineArgs(argc, argv);
    ps::Apartment& apartment = ps::Apartment::Get();
    apartment.Enter();
    SetPostQuitProc([](uint32_t thread) { platform::PostThreadMessage(thread, platform::kMsgQuit, 0, 0); });
    Faultgrove_Initialize(0);
    const WCHAR* product = GetOptionValue(args, u"Product");
    const WCHAR* vendor = GetOptionValue(args, u"Vendor");
    RegisterServerClassObject(platform::CurrentThreadId(), vendor, product);
    // A server that can load nothing more withdraws: its hosts keep what they have, new ones get a new server.
    SetLoaderHeldProc([] { RevokeServerClassObject(); });
    const WCHAR* event = GetOptionValue(args, u"Event");
    if (!event || !platform::SetNamedEvent(platform::WideToUtf8String(event))) {
        if (RootWindow* window = RootWindow::Create()) window->Show();
    }
    WatchHost();
    apartment.RunMessageLoop();
    g_loopEnded.store(true);
    RevokeServerClassObject();
    Faultgrove_Shutdown();
    ZuKernel_Shutdown(nullptr, nullptr);
    return 0;
}

} // namespace zuvst
