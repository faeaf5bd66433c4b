// Threads that run plug-in code in the Windows server: Wine's own threads, which Windows code can run on.
#include <memory>
#include <new>

#include "platform/sync.h"
#include "platform/win32.h"

namespace zuvst::platform {

bool StartPlugInThread(std::function<void()> body)
{
    std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
    if (!owned) return false;
    const auto run = [](void* p) {
        const std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
    };
    if (!win32::StartThread(run, owned.get())) return false;
    (void)owned.release(); // the thread owns it now
    return true;
}

} // namespace zuvst::platform
