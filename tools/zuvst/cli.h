// What the verbs of the command-line host share.
#ifndef ZUVST_TOOLS_CLI_H
#define ZUVST_TOOLS_CLI_H

#include <zuvst/launcher.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zuvst_cli {

// Exit statuses.
constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitInterrupted = 130;
// The limit of a load, a control call or a block, and of the probe itself in probe and scan.
constexpr uint32_t kCallLimitMs = 10000, kProbeLimitMs = 5000;

struct Options {
    std::string verb;
    std::string plugin;
    std::vector<std::string> files; // process: IN and OUT; scan: the directories
    int32_t uniqueId = 0;
    uint32_t timeout = 0; // 0: the verb's default
    bool json = false;
    bool inProcess = false;
    // process
    int32_t block = 1024;
    int32_t sampleType = 0;          // 0: follow the output file
    double rate = 0;                 // 0: the input file's
    std::vector<std::string> params; // INDEX=VALUE or NAME=VALUE, resolved once the plug-in is loaded
    int32_t program = -1;
    std::string load, save;
    bool bank = false;
    bool tail = false;
    int progress = -1; // -1: when standard error is a terminal, 0 never, 1 always
    // process: the engine's rules and the batch form
    std::string outputDir, inputsFrom, report, sidechain, format, inChannels;
    std::string midi;    // a MIDI file played with the blocks (batch: MIDI inputs are rendered alone)
    std::string presets; // batch: a folder of presets, each rendering the one input
    bool skipExisting = false, noCompensate = false, acceptTruncated = false, nullSeparated = false;
    int32_t retries = 1, outChannels = 0;
    double tailSeconds = -1, outRate = 0;
    bool jobsGiven = false;
    int32_t bitrate = 0;         // kb/s; 0 the format's default
    double quality = -1;         // 0 to 10; -1 none
    std::string dither = "auto"; // on, off, auto
    // process: the chain's further plug-ins (--then PLUGIN, each with its own plug-in options)
    struct Link {
        std::string plugin;
        int32_t uniqueId = 0;
        std::vector<std::string> params;
        int32_t program = -1;
        std::string load, save;
        bool bank = false;
    };
    std::vector<Link> then;
    std::string channels; // "" the rules; auto, each, pairs, mix
    // scan (and process with -o)
    int jobs = 2;
    bool sort = false;
    bool rescan = false; // probe every file, whatever the cache knows
};

// A path for the interfaces: every byte kept (see platform/text.h).
std::u16string WidePath(const std::string& path);
// Text for people: interface text, or a path's bytes, as valid UTF-8.
std::string Shown(const char16_t* text);
std::string ShownPath(const std::string& path);
// A Windows plug-in's file name (.dll, in any case, as Windows names them); a plug-in's (that, or a Linux .so).
bool IsWindowsPlugInName(const std::string& name);
bool IsPlugInName(const std::string& name);
std::string Status(HRESULT hr);
// A unique ID as its four characters and in hex ('ZtGn' (0x5A74476E)).
std::string IdText(int32_t id);
std::string Words(HRESULT hr);
// How the server this program started ended, in words ("the server (process 12) was killed by signal 9").
std::string ServerEndText(HRESULT hr);

// One line on standard error: what was being done, on which file, why in words, then the status. Returns 1.
int Fail(const std::string& doing, const std::string& file, HRESULT hr);
// The same, for a failure that has no status (a file of ours, an audio format). Returns 1.
int FailWhy(const std::string& doing, const std::string& file, const std::string& why);

// Where the plug-in file runs (its executable header): 0 when the run may go on, *windows set for a Windows
// plug-in (the Windows server); else the message is written and the exit status returned (a library no server
// here runs, a Windows plug-in asked to run in process).
int CheckWhereItRuns(const Options& o, bool* windows);

// The server of this run (0 in process), which the watchdog ends when a call outlives its limit.
void SetServer(uint32_t pid, bool inProcess);
uint32_t ServerPid();
void EndServer();
// Every call into the plug-in runs under a limit: a Limit lives for one call. Past it the server is ended
// (which makes the call return at once) or, in process, the program ends with the message.
class Limit {
public:
    Limit(const char* doing, const std::string& file, uint32_t ms);
    ~Limit();
};
bool TimedOut();
uint32_t CallLimit(const Options& o);

struct Factory;
int Probe(IZuVstEffectFactory* factory, const Options& o);
int Shell(IZuVstEffectFactory* factory, const Options& o);
int Params(IZuVstEffectFactory* factory, const Options& o);
// process: one file (IN OUT) or a batch (-o DIR); it starts its own server.
int ProcessMain(const Options& o);
int Scan(const Options& o);
// Ends the probes a scan runs (for a signal handler).
void KillScanChildren();
int Edit(IZuVstEffectFactory* factory, const Options& o);
// bridge: its own subcommands and options (add, list, sync, remove).
void AddBridgeVerb(CLI::App* app);
int BridgeMain();

// Loads the plug-in for a verb that needs an effect (not a bare shell): prints the failure and returns null.
IZuVstEffect* LoadEffect(IZuVstEffectFactory* factory, const Options& o, int* exitStatus);
// Parameters given on the command line: index or name, value finite and from 0 to 1. Returns 0, or the exit
// status after printing what is wrong.
int ApplyParams(IZuVstEffect* effect, const Options& o);
} // namespace zuvst_cli
namespace zuvst_io {
class OutputFile;
}
namespace zuvst_cli {
// --load and --save (a program, or with --bank a bank): 0, or the exit status after saying what failed.
// SavePreset writes into *file, which the caller commits once the whole job has succeeded.
int LoadPreset(IZuVstEffect* effect, const Options& o);
// --load of a bank without --bank (or of a program with it): 0, or the usage status after saying so.
int CheckPresetKind(const Options& o);
int SavePreset(IZuVstEffect* effect, const Options& o, zuvst_io::OutputFile* file);

} // namespace zuvst_cli

#endif
