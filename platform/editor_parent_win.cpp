// Windows plug-ins: the editor opens in a Win32 window of ours; the X11 window Wine shows it as is moved into the
// host's X11 window. Xlib here, the Windows headers in win32.cpp (the two clash).
#include "platform/editor_parent.h"

#include <X11/Xlib.h>

#include <mutex>

#include "platform/win32.h"

namespace zuvst::platform {

namespace {

// A connection of our own for the moves (Wine's are its own); opened with the first editor, kept for the others.
Display* Connection()
{
    static std::mutex lock;
    static Display* display = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!display) display = XOpenDisplay(nullptr);
    return display;
}

// X errors on our connection while a window is moved (a host's window that is gone) are ours to take: Wine's
// handler would hand them to the X library's default, which ends the process. Others go to Wine's as before.
XErrorHandler g_wineHandler = nullptr;
bool g_moveFailed = false;
int OnMoveError(Display* display, XErrorEvent* error)
{
    if (display == Connection()) {
        g_moveFailed = true;
        return 0;
    }
    return g_wineHandler ? g_wineHandler(display, error) : 0;
}

// Moves our X11 window into the host's; false when the host's window is not there.
bool MoveInto(Display* display, Window own, Window host)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    g_moveFailed = false;
    g_wineHandler = XSetErrorHandler(OnMoveError);
    XReparentWindow(display, own, host, 0, 0);
    XSync(display, False);
    XSetErrorHandler(g_wineHandler);
    return !g_moveFailed;
}

} // namespace

bool OpenEditorParent(uintptr_t, void** parent)
{
    *parent = win32::CreateEditorWindow();
    return *parent != nullptr;
}

void PlaceEditorParent(void* parent, uintptr_t hostWindow, int32_t width, int32_t height)
{
    if (!parent) return;
    if (width > 0 && height > 0) win32::SizeWindow(parent, width, height, false);
    const unsigned long own = win32::X11WindowOf(parent);
    Display* display = Connection();
    // Moved before Wine maps it, so that it never shows on the desktop of its own; left hidden when it cannot be.
    if (own && display && hostWindow && MoveInto(display, Window(own), Window(hostWindow)))
        win32::ShowEditorWindow(parent);
}

void SizeEditorParent(void* parent, int32_t width, int32_t height)
{
    if (parent && width > 0 && height > 0) win32::SizeWindow(parent, width, height, true);
}

void PumpEditorMessages() { win32::PumpMessages(); }

void CloseEditorParent(void* parent)
{
    if (parent) win32::DestroyEditorWindow(parent);
}

} // namespace zuvst::platform
