// Threads that run plug-in code in the Linux server and in hosts: the C++ library's threads.
#include <thread>

#include "platform/sync.h"

namespace zuvst::platform {

bool StartPlugInThread(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace zuvst::platform
