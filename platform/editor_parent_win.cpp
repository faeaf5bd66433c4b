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
    if (own && display && hostWindow) {
        // Moved before Wine maps it: it never shows on the desktop of its own.
        XReparentWindow(display, Window(own), Window(hostWindow), 0, 0);
        XSync(display, False);
    }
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
