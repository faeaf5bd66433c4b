// Wine as the runtime of the Windows server: its loader, a prefix of ours, and a wine server kept warm and
// quiet. The host's side only: nothing here runs inside Wine.
#ifndef ZUVST_PLATFORM_WINE_H
#define ZUVST_PLATFORM_WINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::platform {

// How long the wine server stays after its last Windows process ends, so that the next server starts warm;
// Wine's own processes end with it.
constexpr int kWineKeepSeconds = 5;
// Making a prefix the first time (measured 3 s on an idle machine, 18 s on a busy one).
constexpr uint32_t kWinePrefixLimitMs = 120000;
// Starting the wine server and Wine's own processes in a prefix that exists (1.6 s measured on a busy machine).
constexpr uint32_t kWineBootLimitMs = 30000;

struct WineSetup {
    std::string loader;                   // the program that runs a Windows program (wine64)
    std::vector<std::string> environment; // "NAME=value" settings for every Wine process we start
};

// The prefix: WINEPREFIX when set, else $XDG_DATA_HOME/zuvst/wine (~/.local/share/zuvst/wine).
std::string WinePrefix();

// Finds Wine, makes the prefix when it is missing (no dialog, no window), starts the wine server kept for
// kWineKeepSeconds and, when it was not running, Wine's own processes, all with no descriptor of the host
// (a pipe of the host would otherwise stay open as long as they run). Wine's messages are off unless the user
// set WINEDEBUG. False with the reason in *error.
bool PrepareWine(WineSetup* setup, std::string* error);

} // namespace zuvst::platform

#endif
