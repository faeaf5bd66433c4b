// Built with Winelib (wineg++): Windows headers only, no header of ours but the plain-typed one.
#include <windows.h>

#include "platform/win32.h"

namespace zuvst::platform::win32 {

namespace {

// The DOS name Wine gives a Linux path (freed with HeapFree), or null.
WCHAR* DosName(const char* linuxPath) { return linuxPath ? wine_get_dos_file_name(linuxPath) : nullptr; }

ExceptionSink g_sink = nullptr;

LONG WINAPI OnException(EXCEPTION_POINTERS* e)
{
    const CONTEXT* c = e->ContextRecord;
    g_sink(e->ExceptionRecord->ExceptionCode, c ? c->MxCsr : 0, c ? c->FltSave.ControlWord : 0);
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Start {
    void (*body)(void*);
    void* context;
};

DWORD WINAPI RunThread(void* p)
{
    const Start start = *static_cast<Start*>(p);
    HeapFree(GetProcessHeap(), 0, p);
    start.body(start.context);
    return 0;
}

} // namespace

void* LoadModule(const char* linuxPath, uint32_t* error)
{
    WCHAR* name = DosName(linuxPath);
    if (!name) {
        *error = kErrorPathNotFound;
        return nullptr;
    }
    // The plug-in's own folder is searched for the libraries it brings, as Windows hosts arrange.
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    *error = module ? 0 : GetLastError();
    HeapFree(GetProcessHeap(), 0, name);
    return reinterpret_cast<void*>(module);
}

void* LoadedModule(const char* linuxPath)
{
    WCHAR* name = DosName(linuxPath);
    if (!name) return nullptr;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module)) module = nullptr;
    HeapFree(GetProcessHeap(), 0, name);
    return reinterpret_cast<void*>(module);
}

void* FindExport(void* module, const char* name)
{
    return module ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)) : nullptr;
}

void ReleaseModule(void* module)
{
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

void AddFirstExceptionHandler(ExceptionSink sink)
{
    g_sink = sink;
    AddVectoredExceptionHandler(1, OnException);
}

bool StartThread(void (*body)(void*), void* context)
{
    auto* start = static_cast<Start*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Start)));
    if (!start) return false;
    *start = Start {body, context};
    HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (!thread) {
        HeapFree(GetProcessHeap(), 0, start);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void* CreateEditorWindow()
{
    static const ATOM kind = [] {
        WNDCLASSEXW c {};
        c.cbSize = sizeof(c);
        c.lpfnWndProc = DefWindowProcW;
        c.hInstance = GetModuleHandleW(nullptr);
        c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        c.lpszClassName = L"ZuVstEditorParent";
        return RegisterClassExW(&c);
    }();
    if (!kind) return nullptr;
    // A popup: no frame and no title, so the client area is the whole window; not on the task bar.
    return CreateWindowExW(WS_EX_TOOLWINDOW, reinterpret_cast<LPCWSTR>(uintptr_t(kind)), L"",
                           WS_POPUP | WS_CLIPCHILDREN, 0, 0, 400, 300, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}

unsigned long X11WindowOf(void* window)
{
    // Wine's X11 driver keeps the X11 window of each top-level window as this property of it.
    return reinterpret_cast<unsigned long>(GetPropA(static_cast<HWND>(window), "__wine_x11_whole_window"));
}

void SizeWindow(void* window, int32_t width, int32_t height, bool async)
{
    SetWindowPos(static_cast<HWND>(window), nullptr, 0, 0, width, height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | (async ? SWP_ASYNCWINDOWPOS : 0));
}

void ShowEditorWindow(void* window)
{
    ShowWindow(static_cast<HWND>(window), SW_SHOWNOACTIVATE);
    UpdateWindow(static_cast<HWND>(window));
}

void DestroyEditorWindow(void* window) { DestroyWindow(static_cast<HWND>(window)); }

void PumpMessages()
{
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

} // namespace zuvst::platform::win32
