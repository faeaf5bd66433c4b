#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/executable_info.h"
#include "platform/fault_guard.h"
#include "platform/library.h"
#include "platform/sync.h"

using namespace zuvst::platform;

std::string PluginFile(const char* name);

TEST(Library, LoadStatuses)
{
    LibraryHandle h = nullptr;
    EXPECT_EQ(LoadLibrary("/nonexistent/zz.so", &h), ZU_E_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibrary("/etc/passwd", &h), ZU_E_BAD_EXE_FORMAT);
    EXPECT_EQ(LoadLibrary("/etc", &h), ZU_E_DIRECTORY);
    ASSERT_EQ(LoadLibrary(PluginFile("zt_vstmain_only").c_str(), &h), S_OK);
    void* sym = nullptr;
    EXPECT_EQ(FindSymbol(h, "main", &sym), ZU_E_PROC_NOT_FOUND);
    EXPECT_EQ(FindSymbol(h, "VSTPluginMain", &sym), S_OK);
    EXPECT_NE(sym, nullptr);
    FreeLibrary(h);
    // A bare file name is the file in the current folder, not a search of the loader's path (which finds the
    // system's library of that name).
    char dir[] = "/tmp/zt-bare-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(system(("cp " + PluginFile("zt_vstmain_only") + " " + dir + "/libm.so.6").c_str()), 0);
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir), 0);
    EXPECT_EQ(LoadLibrary("libm.so.6", &h), S_OK);
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(FindSymbol(h, "VSTPluginMain", &sym), S_OK);
    FreeLibrary(h);
    unlink((std::string(dir) + "/libm.so.6").c_str());
    rmdir(dir);
}

TEST(Library, NativeLibraryFile)
{
    EXPECT_TRUE(IsNativeLibraryFile(PluginFile("zt_plugin").c_str()));
    EXPECT_FALSE(IsNativeLibraryFile("/etc/passwd"));
    EXPECT_FALSE(IsNativeLibraryFile("/nonexistent"));
    EXPECT_FALSE(IsNativeLibraryFile(nullptr));
}

// A library stuck in its initialisation holds the dynamic loader's lock for good. A thread's first wait and
// first guarded call arrange what the thread's end frees; that must not need the lock, or a probe's own
// wait for a hung load would never end.
TEST(Library, AThreadsFirstWaitAndGuardedCallGoOnWhileALoadIsStuck)
{
    char dir[] = "/tmp/zt-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string release = std::string(dir) + "/release";
    setenv("ZT_INIT_RELEASE", release.c_str(), 1);
    std::thread loader([] {
        LibraryHandle h = nullptr;
        if (LoadLibrary(PluginFile("zt_init_hang").c_str(), &h) == S_OK) FreeLibrary(h);
    });
    // Once the library is mapped its initialisation runs, waiting for the release file.
    const auto mapped = [] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("zt_init_hang.so") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 1000 && !mapped(); ++i) usleep(2000);
    usleep(50000);

    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread fresh([&] {
        Event event(true, false);
        WaitObject* list[] = {&event};
        MsgWaitForObjects(list, 1, 10, kQsSendMessage, 0);
        Guarded([](uint32_t) { return kFaultHandle; }, [] {});
        done.set_value();
    });
    const bool wentOn = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released either way, so that nothing stays waiting.
    close(open(release.c_str(), O_CREAT | O_WRONLY, 0600));
    fresh.join();
    loader.join();
    unlink(release.c_str());
    rmdir(dir);
    unsetenv("ZT_INIT_RELEASE");
    EXPECT_TRUE(wentOn) << "a fresh thread's first wait or guarded call waited for the stuck load";
}
