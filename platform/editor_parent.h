// The window a plug-in's editor opens in, made from the host's X11 window. A Linux plug-in opens in the host's
// window itself; a Windows plug-in needs a Win32 window as its parent, so the Windows server makes one, which Wine
// shows as an X11 window of its own, and moves that X11 window inside the host's.
#ifndef ZUVST_PLATFORM_EDITOR_PARENT_H
#define ZUVST_PLATFORM_EDITOR_PARENT_H

#include <cstdint>

namespace zuvst::platform {

// What effEditOpen hands the plug-in for the host's window; false when no window could be made. For a Linux
// plug-in that has brought the X library into the process, its X errors (a window of the host destroyed under
// the editor) are from then on reported and ignored instead of ending the process, as the default handler would.
bool OpenEditorParent(uintptr_t hostWindow, void** parent);
// Once the editor is open: the window at the editor's size (0 keeps the size it has), shown inside the host's.
void PlaceEditorParent(void* parent, uintptr_t hostWindow, int32_t width, int32_t height);
// The plug-in asked for a new size; from any thread, without waiting for the window's own thread.
void SizeEditorParent(void* parent, int32_t width, int32_t height);
// Delivers the messages waiting for the calling thread's windows (the editor's), never waiting for more.
void PumpEditorMessages();
// After effEditClose: the window goes (the host's stays).
void CloseEditorParent(void* parent);

} // namespace zuvst::platform

#endif
