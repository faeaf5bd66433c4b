// zuvst edit: the plug-in's editor inside an X11 window of ours, sized from the editor's rectangle and its
// SizeWindow requests, idled about 30 times a second, closed when the window closes.
// Our declarations first: the X headers define Status as a macro.
#include "cli.h"
#include "zuvst/output_file.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zuvst_cli {

namespace {

// Takes the plug-in's size requests; they may arrive on another thread and are applied by the loop.
class EditorMaster final : public IZuVstMaster {
public:
    // Loads the effect, applies --load and --program, sets it up at 48000 Hz with blocks of 512
    // and starts it, then creates and maps an X11 window and asks the plug-in to open its editor
    // in it. Each turn of the loop drains X events, applies the newest size request EditorMaster
    // stored since the last turn, idles the editor under a Limit, and sleeps on the display
    // connection for up to 33 ms. It ends on the window manager's close, the window's destruction,
    // SIGINT or SIGTERM, or a lost or hung server. Only when nothing failed are the editor closed,
    // the effect stopped and --save written.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IZuVstMaster)) return E_NOINTERFACE;
        *ppv = static_cast<IZuVstMaster*>(this);
        AddRef();
        return S_OK;
    }
    // The count is kept but nothing is freed: the master lives on Edit's stack while the editor is
    // open.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT Automate(int32_t, float) override { return S_OK; }
    HRESULT Idle() override { return S_OK; }
    HRESULT UpdateDisplay() override { return S_OK; }
    HRESULT GetTime(ZUVSTTIMEINFO*) override { return S_FALSE; }
    HRESULT TempoAt(int32_t, int32_t* tempo) override
    {
        // A fixed tempo is reported for every position asked about.
        if (tempo) *tempo = 1200000;
        return S_OK;
    }
    HRESULT SizeWindow(int32_t width, int32_t height) override
    {
        // Sizes outside 1 to 16384 are refused, which also keeps the packed value from ever being
        // 0, the no-request mark.
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return E_INVALIDARG;
        // Width in the upper 32 bits, height in the lower: 800 x 600 is stored as (800 << 32) |
        // 600; a newer request overwrites one not yet taken.
        m_size.store((uint64_t(uint32_t(width)) << 32) | uint32_t(height));
        return S_OK;
    }
    HRESULT BeginEdit(int32_t) override { return S_OK; }
    HRESULT EndEdit(int32_t) override { return S_OK; }
    // Reads and clears the pending size in one step, so each request is applied once; 0 means none
    // is pending.
    uint64_t TakeSize() { return m_size.exchange(0); }

private:
    std::atomic<ULONG> m_refs {1};
    std::atomic<uint64_t> m_size {0};
};

// Set by the SIGINT and SIGTERM handler Edit installs; the loop polls it between turns.
volatile sig_atomic_t g_closeRequested = 0;
Window g_window = 0;
// Set when the window is destroyed or an X error names it, so the loop stops and the window is not
// destroyed a second time.
bool g_windowGone = false;

// An X error (the window destroyed from outside, a plug-in's bad request) is reported, never fatal: the
// default handler would end zuvst and, with it, the server.
int OnXError(Display* display, XErrorEvent* error)
{
    char text[128] = {};
    XGetErrorText(display, error->error_code, text, sizeof(text));
    if (error->resourceid == g_window) g_windowGone = true;
    std::fprintf(stderr, "zuvst: X error: %s (request %d, resource 0x%lx)\n", text, error->request_code,
                 static_cast<unsigned long>(error->resourceid));
    return 0;
}

// The editor's size as the window's fixed size, for the window manager.
void SetSizeHints(Display* display, Window window, int width, int height)
{
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    // Equal minimum, maximum and base sizes ask the window manager for a window the user cannot
    // resize.
    hints->flags = PMinSize | PMaxSize | PBaseSize;
    hints->min_width = hints->max_width = hints->base_width = width;
    hints->min_height = hints->max_height = hints->base_height = height;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
}

struct EffectHolder {
    IZuVstEffect* p = nullptr;
    // Releases the effect on every return from Edit, the early ones included.
    ~EffectHolder()
    {
        if (p) p->Release();
    }
};

} // namespace

int Edit(IZuVstEffectFactory* factory, const Options& o)
{
    if (!o.save.empty() && !o.load.empty() && zuvst_io::SameFile(o.save, o.plugin))
        return FailWhy("writing the preset", o.save, "it is the plug-in file itself");
    int status = kExitDone;
    EffectHolder effect;
    effect.p = LoadEffect(factory, o, &status);
    if (!effect.p) return status;
    ZUVSTEFFECTINFO info {};
    char16_t name[64] = {};
    HRESULT hr;
    {
        Limit limit("reading the information of", o.plugin, CallLimit(o));
        // The name, at most 64 characters, becomes the window title.
        if (FAILED(hr = effect.p->GetInfo(&info)) || FAILED(hr = effect.p->GetEffectName(name, 64)))
            return Fail("reading the information of", o.plugin, hr);
    }
    if (!(info.flags & 1)) // effFlagsHasEditor
        return FailWhy("opening the editor of", o.plugin, "the plug-in has no editor");
    if (!o.load.empty())
        if (const int failed = LoadPreset(effect.p, o)) return failed;
    // With --bank and --load the program is not chosen here; otherwise --program comes after any
    // program load.
    if (o.program >= 0 && !(o.bank && !o.load.empty())) {
        Limit limit("choosing the program of", o.plugin, CallLimit(o));
        if (FAILED(hr = effect.p->SetProgram(o.program))) return Fail("choosing the program of", o.plugin, hr);
    }
    EditorMaster master;
    {
        Limit limit("setting up", o.plugin, CallLimit(o));
        // The master goes in before Start so that size requests from the editor reach it; the rate
        // and block are fixed because edit feeds no audio.
        if (FAILED(hr = effect.p->SetMaster(&master)) || FAILED(hr = effect.p->SetSampleRate(48000.0)) ||
            FAILED(hr = effect.p->SetBlockSize(512)) || FAILED(hr = effect.p->Start(FALSE)))
            return Fail("setting up", o.plugin, hr);
    }
    const std::string title = "zuvst: " + Shown(name);

    // A null name makes Xlib use the display the DISPLAY environment variable names.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return FailWhy("opening the editor of", o.plugin, "no X display (is DISPLAY set?)");
    XSetErrorHandler(OnXError);
    const int screen = DefaultScreen(display);
    // 400 x 300 until the editor gives its size.
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 400, 300, 0,
                                        BlackPixel(display, screen), BlackPixel(display, screen));
    g_window = window;
    XStoreName(display, window, title.c_str());
    // Asking for WM_DELETE_WINDOW makes the window manager's close button send a ClientMessage
    // instead of breaking the connection.
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    // StructureNotifyMask brings the DestroyNotify event the loop watches for.
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    // The window must exist on the X server before the plug-in is handed its id.
    XSync(display, False);

    ZURECT rect {0, 0, 0, 0};
    {
        Limit limit("opening the editor of", o.plugin, CallLimit(o));
        hr = effect.p->EditorOpen(ZUWINDOW(window), &rect);
    }
    // S_FALSE is taken as the plug-in having no editor after all.
    if (FAILED(hr) || hr == S_FALSE) {
        status = hr == S_FALSE ? FailWhy("opening the editor of", o.plugin, "the plug-in has no editor")
                               : Fail("opening the editor of", o.plugin, hr);
    } else {
        int width = rect.right - rect.left, height = rect.bottom - rect.top;
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
            width = 400; // the plug-in gave no size: the window keeps its own
            height = 300;
        }
        XResizeWindow(display, window, unsigned(width), unsigned(height));
        SetSizeHints(display, window, width, height);
        XSync(display, False); // the window as it is now, before anyone is told of it
        std::printf("%s: editor open in window 0x%lx, %d x %d\n", title.c_str(), static_cast<unsigned long>(window),
                    width, height);
        std::fflush(stdout);
        // These replace the handlers Run installed, so Ctrl-C and SIGTERM close the editor through
        // the normal shutdown instead of exiting at once.
        struct sigaction close {};
        close.sa_handler = [](int) { g_closeRequested = 1; };
        sigemptyset(&close.sa_mask);
        sigaction(SIGINT, &close, nullptr);
        sigaction(SIGTERM, &close, nullptr);
        bool open = true;
        while (open && !g_closeRequested && !g_windowGone) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                // The window manager's close button.
                if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == deleteWindow) open = false;
                if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
                    open = false;
                    g_windowGone = true;
                }
            }
            // At most one resize per turn; several requests since the last turn leave only the
            // newest.
            if (const uint64_t size = master.TakeSize()) {
                XResizeWindow(display, window, unsigned(size >> 32), unsigned(size & 0xFFFFFFFFu));
                SetSizeHints(display, window, int(size >> 32), int(size & 0xFFFFFFFFu));
            }
            {
                Limit limit("idling the editor of", o.plugin, CallLimit(o));
                hr = effect.p->EditorIdle();
            }
            // Only a lost or hung server ends the loop; any other idle failure is ignored and
            // idling goes on.
            if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) {
                status = Fail("idling the editor of", o.plugin, hr);
                break;
            }
            XFlush(display);
            // About 30 times a second, waking early for the window's events.
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(display), &fds);
            timeval wait {0, 33000};
            // select returns on X input or after 33 ms, and the loop condition then sees a
            // signal's flag.
            select(ConnectionNumber(display) + 1, &fds, nullptr, nullptr, &wait);
        }
        if (status == kExitDone) {
            Limit limit("closing the editor of", o.plugin, CallLimit(o));
            hr = effect.p->EditorClose();
            if (FAILED(hr)) status = Fail("closing the editor of", o.plugin, hr);
        }
    }
    if (status == kExitDone) {
        Limit limit("stopping", o.plugin, CallLimit(o));
        effect.p->Stop(FALSE);
    }
    // What the user set in the editor is kept, whole or not at all.
    if (status == kExitDone && !o.save.empty()) {
        zuvst_io::OutputFile preset;
        std::string error;
        // Nothing reaches o.save unless SavePreset returned done and Commit succeeded.
        if ((status = SavePreset(effect.p, o, &preset)) == kExitDone && !preset.Commit(&error))
            status = FailWhy("writing the preset", o.save, error);
    }
    // A window already destroyed from outside is not destroyed again, which would raise an X
    // error.
    if (!g_windowGone) XDestroyWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
    return status;
}

} // namespace zuvst_cli
