// The Windows services the Windows server needs, in plain types. win32.cpp, built with Winelib, is the one file
// that includes the Windows headers (they clash with our own base types and with the Linux socket headers);
// the Windows server's versions of the library, guard and thread seams call these.
#ifndef ZUVST_PLATFORM_WIN32_H
#define ZUVST_PLATFORM_WIN32_H

#include <cstdint>

namespace zuvst::platform::win32 {

// Loads a Windows library named by its Linux path (Wine maps the Linux file system as a drive). Null on
// failure with the Windows error code in *error.
void* LoadModule(const char* linuxPath, uint32_t* error);
// The module already loaded from that path, without a new reference; null when none is.
void* LoadedModule(const char* linuxPath);
void* FindExport(void* module, const char* name);
void ReleaseModule(void* module);

// Called on the faulting thread with the exception's code and the floating-point control state at the fault;
// it returns only when no guard takes the fault, and the exception then goes on to the next handler.
using ExceptionSink = void (*)(uint32_t code, uint32_t mxcsr, uint16_t x87);
void AddFirstExceptionHandler(ExceptionSink sink);

// Starts a thread that may run Windows code (a thread made by the Linux thread library cannot).
bool StartThread(void (*body)(void*), void* context);

// A borderless top-level window for a plug-in's editor to open in, hidden; null when none could be made.
void* CreateEditorWindow();
// The X11 window Wine made for a top-level window (0 when none is known).
unsigned long X11WindowOf(void* window);
// The window's size; then shown. Async sizes are posted to the window's thread instead of waited for.
void SizeWindow(void* window, int32_t width, int32_t height, bool async);
void ShowEditorWindow(void* window);
void DestroyEditorWindow(void* window);
// Dispatches what waits in the calling thread's message queue.
void PumpMessages();

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorModNotFound = 126;

} // namespace zuvst::platform::win32

#endif
