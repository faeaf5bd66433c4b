// Linux plug-ins: the editor opens in the host's X11 window itself, and nothing of ours is made for it.
#include "platform/editor_parent.h"

#include <dlfcn.h>

#include <cstdio>

namespace zuvst::platform {

namespace {
// The start of the X library's error record: type, display, resource, serial, then the codes.
struct XErrorRecord {
    int type;
    void* display;
    unsigned long resource;
    unsigned long serial;
    unsigned char errorCode;
    unsigned char requestCode;
};
int OnXError(void*, void* event)
{
    const auto* e = static_cast<const XErrorRecord*>(event);
    std::fprintf(stderr, "ZuVstServer: X error %u (request %u, resource 0x%lx) in a plug-in ignored\n", e->errorCode,
                 e->requestCode, e->resource);
    return 0;
}

void KeepXErrorsNonFatal()
{
    void* x = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x) return;
    using Handler = int (*)(void*, void*);
    auto set = reinterpret_cast<Handler (*)(Handler)>(::dlsym(x, "XSetErrorHandler"));
    if (set) set(OnXError);
    ::dlclose(x);
}
} // namespace

bool OpenEditorParent(uintptr_t hostWindow, void** parent)
{
    KeepXErrorsNonFatal();
    *parent = reinterpret_cast<void*>(hostWindow);
    return true;
}

void PlaceEditorParent(void*, uintptr_t, int32_t, int32_t) {}
void SizeEditorParent(void*, int32_t, int32_t) {}
void PumpEditorMessages() {}
void CloseEditorParent(void*) {}

} // namespace zuvst::platform
