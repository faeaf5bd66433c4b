// zuvst: the command-line host. It uses the public headers and the installed library (and the text
// conversion of paths, compiled in).
#include <zuvst/launcher.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <zuvst/engine.h>
#include <zuvst/parameters.h>
#include <zuvst/support.h>

#include "cli.h"
#include "zuvst/output_file.h"

#ifndef ZUVST_VERSION
// Parses the command line into one Options and runs a single verb with it. For process, each
// --then and the words up to the next --then are first split off and parsed as a chain link, and
// chain-wide options found among a link's words are handed back to the main parse. After parsing,
// the unique ID is converted, the plug-in path made absolute and signal handlers installed. scan,
// bridge and process run on their own; probe, shell, params and edit first get a factory, from a
// private Windows server for a Windows plug-in, else from the shared server or in process. main
// ends through _exit after flushing and removing temporary files.
#define ZUVST_VERSION "0"
#endif

namespace zuvst_cli {

namespace {

using Json = nlohmann::ordered_json;

// The verbs as the usage lines list them; Suggest searches its own list of the same seven names.
const char kVerbs[] = "probe, shell, params, process, scan, edit, bridge";

// Gives the factory back the way it was obtained when Run returns: to its private server when a
// Windows server was started for it, else to the shared server or the in-process library.
struct FactoryHolder {
    IZuVstEffectFactory* p = nullptr;
    BOOL inProcess = FALSE;
    uint32_t privatePid = 0; // a private server's (the Windows server)
    ~FactoryHolder()
    {
        if (p && privatePid)
            ReleasePrivateServer(privatePid, p);
        else if (p)
            ReleaseEffectFactory(inProcess, p);
    }
};

// Ctrl-C, SIGTERM, SIGHUP: no temporary file stays, the server goes with us, and the status says why.
void OnSignal(int signal)
{
    // Edit swaps in its own SIGINT and SIGTERM handlers while its editor is open, so there only
    // SIGHUP comes here.
    zuvst_io::RemoveTemporaryFiles();
    EndServer();
    KillScanChildren();
    // 130 for Ctrl-C, else 128 plus the signal: SIGTERM (15) gives 143, SIGHUP (1) gives 129.
    _exit(signal == SIGINT ? kExitInterrupted : 128 + signal);
}

// Four characters whose first is not a digit are packed first character highest: "ABCD" gives
// 0x41424344. Anything else is a number in strtoll's base 0 (decimal, 0x hex, or octal with a
// leading 0) from INT32_MIN to 0xFFFFFFFF; values above INT32_MAX wrap, so 0xFFFFFFFF gives -1.
// "1234" is read as a number because it starts with a digit.
bool ParseUniqueId(const std::string& text, int32_t* id)
{
    if (text.size() == 4 && !(text[0] >= '0' && text[0] <= '9')) {
        *id = static_cast<int32_t>((uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
                                   (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3])));
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // The empty check is needed because strtoll leaves *end on the terminator for an empty text;
    // errno catches a number too large even for long long.
    if (text.empty() || *end || errno || v < INT32_MIN || v > 0xFFFFFFFFLL) return false;
    *id = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

// The closest verb to a mistyped one, when it is close.
std::string Suggest(const std::string& word)
{
    std::string best;
    // Starting at 3 offers only a verb within two edits; a tie keeps the earlier verb, and no
    // close verb returns an empty text.
    size_t bestDistance = 3;
    for (const char* verb : {"probe", "shell", "params", "process", "scan", "edit", "bridge"}) {
        const size_t distance = zuvst::engine::EditDistance(word, verb);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = verb;
        }
    }
    return best;
}

} // namespace

// Probes without keeping an effect: ProbeEffect fills the name, vendor, product and information
// record; a shell the probe finds is then loaded with ID 0 to list its sub-plug-ins. With --json
// one object is printed whatever the status; otherwise aligned text is printed only on success,
// and a failure is reported on standard error.
int Probe(IZuVstEffectFactory* factory, const Options& o)
{
    char16_t name[64] = {}, vendor[64] = {}, product[64] = {};
    ZUVSTEFFECTINFO info {};
    const std::u16string path = WidePath(o.plugin);
    // Here --timeout is the probe's own limit, 5000 ms by default, not the call limit.
    const uint32_t probeLimit = o.timeout ? o.timeout : kProbeLimitMs;
    HRESULT hr;
    // The server serves this run until it is done: a probe's effect alone would keep it only for the probe.
    struct ServerLock {
        IZuVstEffectFactory* factory;
        ~ServerLock() { factory->LockServer(FALSE); }
    } lock {factory};
    // The lock is taken before the probe and dropped by ServerLock on every path out of Probe.
    factory->LockServer(TRUE);
    {
        // The probe's own limit, the second its worker gets to stop the plug-in's thread, and a margin.
        Limit limit("probing", o.plugin, probeLimit + 5000);
        // With the default, the probe gives up at 5000 ms and the watchdog only at 10000 ms, so
        // the probe's own cancellation normally answers first.
        hr = factory->ProbeEffect(path.c_str(), o.uniqueId, name, vendor, product, &info, probeLimit);
    }
    // ZU_E_CANCELLED is the probe giving up, TimedOut the watchdog firing; either counts as a
    // timeout.
    const bool timedOut = TimedOut() || hr == ZU_E_CANCELLED || hr == RPC_E_TIMEOUT;
    // A probe given up leaves a thread stuck in the plug-in: its server is of no further use.
    if (timedOut) EndServer();
    // The sub-plug-ins of a shell, when the probe found one.
    Json subs = Json::array();
    // The whole listing runs under one Limit and stops at the first status other than S_OK or
    // after 100000 entries.
    if (hr == ZU_S_NOTCONFIGURED) {
        IZuVstEffect* shell = nullptr;
        Limit limit("listing the sub-plug-ins of", o.plugin, CallLimit(o));
        // A failed shell load leaves the list empty; the probe's status stays the one reported.
        if (SUCCEEDED(factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&shell)))) {
            for (int count = 0; count < 100000; ++count) {
                int32_t id = 0;
                char16_t subName[1024] = {};
                if (shell->ShellGetNextPlugin(&id, subName, 1024) != S_OK) break;
                subs.push_back(Json {{"uniqueId", id}, {"name", Shown(subName)}});
            }
            shell->Release();
        }
    }
    if (o.json) {
        const std::string end = ServerEndText(hr);
        // Example: a probe whose server dropped the connection gives "crashed", one cut off by
        // either limit "timeout".
        const char* result = SUCCEEDED(hr)              ? "ok"
                             : timedOut                 ? "timeout"
                             : hr == RPC_E_DISCONNECTED ? "crashed"
                                                        : "failed";
        Json j;
        j["path"] = ShownPath(o.plugin);
        j["result"] = result;
        j["serverEnd"] = end;
        j["status"] = Status(hr);
        j["name"] = Shown(name);
        j["vendor"] = Shown(vendor);
        j["product"] = Shown(product);
        j["uniqueId"] = info.uniqueID;
        j["version"] = info.version;
        j["vendorVersion"] = info.vendorVersion;
        j["programs"] = info.numPrograms;
        j["params"] = info.numParams;
        j["inputs"] = info.numInputs;
        j["outputs"] = info.numOutputs;
        j["initialDelay"] = info.initialDelay;
        j["flags"] = info.flags;
        j["words"] = Words(hr);
        if (!subs.empty()) j["subPlugins"] = subs;
        // The replace handler turns bytes that are not valid UTF-8 into replacement characters
        // instead of throwing.
        std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else if (SUCCEEDED(hr)) {
        std::printf("path           %s\nstatus         %s\nname           %s\nvendor         %s\n"
                    "product        %s\nunique ID      0x%08X\nversion        %d\nvendor version %d\n"
                    "programs       %d\nparameters     %d\ninputs         %d\noutputs        %d\n"
                    "initial delay  %d\nflags          0x%08X\n",
                    ShownPath(o.plugin).c_str(), Status(hr).c_str(), Shown(name).c_str(), Shown(vendor).c_str(),
                    Shown(product).c_str(), static_cast<uint32_t>(info.uniqueID), info.version, info.vendorVersion,
                    info.numPrograms, info.numParams, info.numInputs, info.numOutputs, info.initialDelay,
                    static_cast<uint32_t>(info.flags));
        for (const Json& s : subs)
            std::printf("sub-plug-in    0x%08X  %s\n", static_cast<uint32_t>(s["uniqueId"].get<int32_t>()),
                        s["name"].get<std::string>().c_str());
    }
    // A cancelled probe is worded with the probe's own limit, not the longer one the watchdog was
    // armed with, which Fail would print.
    if (timedOut && hr == ZU_E_CANCELLED) {
        std::fprintf(
            stderr, "zuvst: probing %s failed: timed out after %u ms (the plug-in did not answer)%s; status %s\n",
            ShownPath(o.plugin).c_str(), probeLimit,
            ServerPid() ? ("; the server (process " + std::to_string(ServerPid()) + ") was ended").c_str() : "",
            Status(hr).c_str());
        return kExitFailed;
    }
    return FAILED(hr) ? Fail("probing", o.plugin, hr) : kExitDone;
}

// Loads the file with unique ID 0 and lists its sub-plug-ins one call at a time, each under its
// own limit. Text and JSON are built side by side and printed only after the whole list was read,
// so a failure part-way prints no list.
int Shell(IZuVstEffectFactory* factory, const Options& o)
{
    IZuVstEffect* effect = nullptr;
    HRESULT hr;
    {
        Limit limit("loading", o.plugin, CallLimit(o));
        hr = factory->CreateEffect(WidePath(o.plugin).c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    }
    if (FAILED(hr)) return Fail("loading", o.plugin, hr);
    if (hr != ZU_S_NOTCONFIGURED) {
        // A plug-in of its own: it has no sub-plug-ins to list.
        char16_t name[64] = {};
        {
            Limit limit("reading the name of", o.plugin, CallLimit(o));
            // The name's status is not looked at: the name only words the message.
            effect->GetEffectName(name, 64);
        }
        effect->Release();
        return FailWhy("listing the sub-plug-ins of", o.plugin,
                       "it is not a shell plug-in but the plug-in \"" + Shown(name) +
                           "\" itself (zuvst probe describes it)");
    }
    Json list = Json::array();
    std::string text;
    // The loop ends on the first non-failing status other than S_OK, or after 100000 entries.
    for (int count = 0; count < 100000; ++count) {
        int32_t id = 0;
        char16_t name[1024] = {};
        {
            Limit limit("listing the sub-plug-ins of", o.plugin, CallLimit(o));
            hr = effect->ShellGetNextPlugin(&id, name, 1024);
        }
        if (FAILED(hr)) {
            effect->Release();
            return Fail("listing the sub-plug-ins of", o.plugin, hr);
        }
        if (hr != S_OK) break;
        list.push_back(Json {{"uniqueId", id}, {"name", Shown(name)}});
        char line[32];
        std::snprintf(line, sizeof(line), "0x%08X  ", static_cast<uint32_t>(id));
        text += line + Shown(name) + "\n";
    }
    effect->Release();
    if (o.json)
        std::printf("%s\n", list.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    else
        std::fputs(text.c_str(), stdout);
    return kExitDone;
}

// Loads the effect and reads each parameter's name, display, label, value, properties and range,
// building text and JSON side by side; a failure stops the loop and, once the effect is released,
// is reported instead of the list.
int Params(IZuVstEffectFactory* factory, const Options& o)
{
    int status = kExitDone;
    IZuVstEffect* effect = LoadEffect(factory, o, &status);
    if (!effect) return status;
    ZUVSTEFFECTINFO info {};
    HRESULT hr;
    {
        Limit limit("reading the parameters of", o.plugin, CallLimit(o));
        hr = effect->GetInfo(&info);
    }
    Json list = Json::array();
    std::string text;
    // A failed GetInfo leaves hr failed, so the loop does not run and the Fail below reports it.
    for (int32_t i = 0; i < info.numParams && SUCCEEDED(hr); ++i) {
        char16_t name[64] = {}, display[64] = {}, label[64] = {};
        float value = 0.0f;
        ZUVSTPARAMPROPS props {};
        bool haveProps = false;
        {
            Limit limit("reading the parameters of", o.plugin, CallLimit(o));
            // A break inside the Limit's block still ends that Limit on the way out, so the
            // watchdog is disarmed before Fail runs.
            if (FAILED(hr = effect->GetParameterName(i, name, 64)) ||
                FAILED(hr = effect->GetParameterDisplay(i, display, 64)) ||
                FAILED(hr = effect->GetParameterLabel(i, label, 64)) || FAILED(hr = effect->GetParameter(i, &value)))
                break;
            // Properties are optional: only a lost or hung server counts as a failure; any other
            // status means none, written as null.
            const HRESULT propsHr = effect->GetParameterProperties(i, &props);
            if (propsHr == RPC_E_DISCONNECTED || propsHr == RPC_E_TIMEOUT) {
                hr = propsHr;
                break;
            }
            haveProps = propsHr == S_OK;
        }
        zuvst::engine::ParameterRange range;
        {
            Limit limit("reading the range of a parameter of", o.plugin, CallLimit(o));
            if (FAILED(hr = zuvst::engine::ReadParameterRange(effect, i, &range))) break;
        }
        Json p;
        p["index"] = i;
        p["name"] = Shown(name);
        p["display"] = Shown(display);
        p["label"] = Shown(label);
        p["value"] = value;
        if (haveProps)
            p["properties"] = Json {{"flags", props.flags},
                                    {"minInteger", props.minInteger},
                                    {"maxInteger", props.maxInteger},
                                    {"label", Shown(props.label)}};
        else
            p["properties"] = nullptr;
        p["range"] = Json {{"low", range.low}, {"high", range.high}};
        // steps and step are written only when positive, else null; the text line adds them under
        // the same conditions.
        p["steps"] = range.steps > 0 ? Json(range.steps) : Json(nullptr);
        p["step"] = range.step > 0 ? Json(range.step) : Json(nullptr);
        list.push_back(p);
        char buf[512];
        // Index padded to four columns, then name, display and label in fixed widths, the value to
        // six decimals, and the displays at 0 and 1 as the range.
        std::snprintf(buf, sizeof(buf), "%4d  %-24s %-14s %-8s %.6f  %s to %s", i, Shown(name).c_str(),
                      Shown(display).c_str(), Shown(label).c_str(), value, range.low.c_str(), range.high.c_str());
        text += buf;
        if (range.steps > 0) text += ", " + std::to_string(range.steps) + " steps";
        if (range.step > 0) {
            std::snprintf(buf, sizeof(buf), ", step %g", range.step);
            text += buf;
        }
        text += "\n";
    }
    effect->Release();
    if (FAILED(hr)) return Fail("reading the parameters of", o.plugin, hr);
    if (o.json)
        std::printf("%s\n", list.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    else
        std::fputs(text.c_str(), stdout);
    return kExitDone;
}

} // namespace zuvst_cli

using namespace zuvst_cli;

namespace {

// The plug-in options of one link after a --then (PLUGIN first); the others, the chain's, are left in
// *others. 0 or the usage status after saying why.
int ParseLink(std::vector<char*> args, Options::Link* link, std::vector<std::string>* others)
{
    // Parses one link's words, argv[0] first, then PLUGIN and its options, with an app of its own;
    // allow_extras passes options it does not know, the chain's, to remaining() instead of
    // failing.
    CLI::App app {"a further plug-in of the chain", "zuvst process --then"};
    app.allow_extras();
    std::string uniqueIdText;
    app.add_option("PLUGIN", link->plugin, "the plug-in file")->required();
    // allow_extra_args(false) makes each --param take exactly one word, so a file after it is not
    // swallowed; the check refuses a value without '='.
    app.add_option("--param", link->params)->allow_extra_args(false)->check([](const std::string& s) {
        return s.find('=') == std::string::npos ? "needs INDEX=VALUE or NAME=VALUE" : "";
    });
    app.add_option("--program", link->program)->check(CLI::Range(0, INT32_MAX));
    app.add_option("--load", link->load);
    app.add_option("--save", link->save);
    app.add_flag("--bank", link->bank);
    app.add_option("--unique-id", uniqueIdText);
    try {
        app.parse(int(args.size()), args.data());
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr,
                     "zuvst process: --then %s: %s; after --then come the plug-in and its own options (--param, "
                     "--load, --save, --bank, --program, --unique-id) (zuvst process --help)\n",
                     args.size() > 1 ? args[1] : "", e.what());
        return kExitUsage;
    }
    *others = app.remaining();
    // The ID text is converted after parsing, by the same rules as the main --unique-id.
    if (!uniqueIdText.empty() && !ParseUniqueId(uniqueIdText, &link->uniqueId)) {
        std::fprintf(stderr, "zuvst process: --then %s --unique-id: \"%s\" is not a number nor four characters\n",
                     link->plugin.c_str(), uniqueIdText.c_str());
        return kExitUsage;
    }
    // Made absolute against the current folder, as Run does for the first plug-in.
    if (!link->plugin.empty() && link->plugin[0] != '/')
        if (char* cwd = getcwd(nullptr, 0)) {
            link->plugin = std::string(cwd) + "/" + link->plugin;
            std::free(cwd);
        }
    return 0;
}

// Returns the exit status; usage errors found while parsing return 2 before any server is started.
int Run(int argc, char** argv)
{
    Options o;
    // process A.so IN OUT --then B.so [its options] --then C.so: each --then starts a link of its own.
    std::vector<char*> head(argv, argv + argc);
    std::vector<std::string> chainWide; // options given among a link's, which are the chain's
    // The command line is split only when process is the first word.
    if (argc > 1 && std::strcmp(argv[1], "process") == 0) {
        const auto then = [](const char* a) { return std::strcmp(a, "--then") == 0; };
        const auto at = std::find_if(head.begin(), head.end(), then);
        std::vector<char*> rest(at, head.end());
        head.erase(at, head.end());
        // Each link runs from one --then to the next. Example: process A.so in.wav out.wav --then
        // B.so --param 0=0.5 --rate 44100 --then C.so gives B's link B.so --param 0=0.5, C's link
        // C.so, and --rate 44100 goes back to the main parse.
        for (size_t i = 0; i < rest.size();) {
            size_t j = i + 1;
            while (j < rest.size() && !then(rest[j])) ++j;
            // argv[0] comes first because the parse takes it as the program name; a --then with
            // nothing after it leaves only that, and the required PLUGIN fails.
            std::vector<char*> args {argv[0]};
            args.insert(args.end(), rest.begin() + std::ptrdiff_t(i) + 1, rest.begin() + std::ptrdiff_t(j));
            o.then.emplace_back();
            std::vector<std::string> others;
            // The link is added before it is parsed; a refusal returns at once, so a half-filled
            // link is never used.
            if (const int refused = ParseLink(args, &o.then.back(), &others)) return refused;
            chainWide.insert(chainWide.end(), others.begin(), others.end());
            i = j;
        }
        // head holds pointers into chainWide's strings, which live until Run returns, past the
        // parse that reads them.
        for (std::string& a : chainWide) head.push_back(a.data());
        argc = int(head.size());
        argv = head.data();
    }
    CLI::App app {"zuvst: VST 2 effects from the command line, each plug-in in a server process of its own so that "
                  "one that crashes or hangs cannot take zuvst down.\n"
                  "Exit status: 0 done, 1 the plug-in or a file refused the work (one line says what, why and "
                  "the status), 2 usage error, 130 interrupted (Ctrl-C).",
                  "zuvst"};
    // ZUVST_VERSION is "0" unless the build defines it.
    app.set_version_flag("--version", std::string("zuvst ") + ZUVST_VERSION);
    // Exactly one verb: none or two is a parse error handled below.
    app.require_subcommand(1, 1);
    app.set_help_all_flag("--help-all", "show the options of every verb");

    std::string uniqueIdText;
    // Adds the options most verbs share: the required PLUGIN, --unique-id as text converted after
    // parsing, and --timeout from 1 to 3600000 ms.
    const auto common = [&](CLI::App* verb, bool plugin, bool uniqueId, const char* timeoutHelp) {
        if (plugin) verb->add_option("PLUGIN", o.plugin, "the plug-in file (.so, or a Windows .dll)")->required();
        if (uniqueId)
            verb->add_option("--unique-id", uniqueIdText,
                             "the sub-plug-in of a shell: decimal, 0x hex, or four characters");
        verb->add_option("--timeout", o.timeout, timeoutHelp)->check(CLI::Range(1u, 3600000u));
    };
    const char* callLimit = "the time limit of loading, of each call and of each block, in ms (default 10000); "
                            "past it the server is ended and zuvst exits 1 (with --in-process: zuvst itself exits 1)";
    const auto inProcess = [&](CLI::App* verb) {
        verb->add_flag("--in-process", o.inProcess,
                       "load the plug-in in this process instead of a server; a hang past the time limit then "
                       "ends zuvst with exit 1");
    };

    CLI::App* probe = app.add_subcommand("probe", "names and information record of a plug-in");
    // probe's --timeout is the probe's own limit, hence its own help text.
    common(probe, true, true,
           "give the probe up after MS ms (default 5000; plus a second for the plug-in's thread to stop)");
    inProcess(probe);
    probe->add_flag("--json", o.json, "print one JSON object");

    CLI::App* shell = app.add_subcommand("shell", "sub-plug-ins of a shell plug-in: unique ID and name");
    common(shell, true, false, callLimit);
    inProcess(shell);
    shell->add_flag("--json", o.json, "print a JSON array");

    CLI::App* params = app.add_subcommand(
        "params", "parameters: index, name, display, label, value, range (the displays at 0 and 1), steps "
                  "where the plug-in says them, properties");
    common(params, true, true, callLimit);
    inProcess(params);
    params->add_flag("--json", o.json, "print a JSON array");

    CLI::App* process = app.add_subcommand(
        "process", "an audio file through the plug-in into another audio file (IN OUT), MIDI through an instrument "
                   "(OUT --midi FILE), or a batch (IN... -o DIR; --midi A.mid B.mid -o DIR; --presets DIR -o DIR). "
                   "A chain: PLUGIN IN OUT --then B.so [--param, --load, --save, --bank, --program, --unique-id of "
                   "B] --then C.so ...: one pass, each plug-in in a server of its own, the plug-in options before "
                   "the first --then A's, the others the chain's wherever they stand; delays add up and are removed "
                   "once, each link's output channels feed the next by the file rules, --in-channels and "
                   "--sidechain go to A, --out-channels to the last");
    common(process, true, true, callLimit);
    // Bound here and copied into o.files only for process, so scan's DIR, bound to o.files
    // directly, is not overwritten.
    std::vector<std::string> files;
    process->add_option("FILES", files,
                        "IN OUT: the input and the output, written whole or not at all (its format from its name: "
                        "wav, aiff, flac, ogg, opus, mp3, caf, au, w64, rf64; - writes to standard output); with -o: "
                        "the inputs, files and folders (a folder is taken whole, its tree mirrored under DIR)");
    process->add_option("-o,--output-dir", o.outputDir,
                        "the batch form: every FILE is an input, written under DIR by its name (a folder's tree "
                        "mirrored; DIR inside it is not read); DIR is made when missing, and one that cannot be "
                        "written stops the batch; a plug-in that cannot be loaded stops it before any file");
    process->add_option("--inputs-from", o.inputsFrom,
                        "batch: read more inputs from FILE, one a line (- standard input; a CR before the line end "
                        "dropped); each is written under DIR by its own path: a relative one as given, an absolute "
                        "one (or one above the current folder) by its whole absolute path (/a/b.wav: DIR/a/b.wav)");
    process->add_flag("-0,--null", o.nullSeparated, "batch: the --inputs-from list ends each name with a NUL byte");
    // each marks that --jobs was given, so a default 2 can be told from an explicit --jobs 2.
    process->add_option("--jobs", o.jobs, "batch: files at once, each worker with a server of its own (default 2)")
        ->check(CLI::Range(1, 64))
        ->each([&](const std::string&) { o.jobsGiven = true; });
    process->add_flag("--skip-existing", o.skipExisting, "batch: leave inputs whose output exists (resume a run)");
    process
        ->add_option("--retries", o.retries,
                     "batch: a file whose server crashed or hung is retried on a fresh server N times (default 1)")
        ->check(CLI::Range(0, 10));
    process->add_option("--report", o.report,
                        "batch: a JSON-lines report written whole at the end, one object per input in order: input, "
                        "output, result (ok, failed, crashed, timeout, skipped, cancelled, disk full, not started), "
                        "reason, seconds, attempts; never an input, the plug-in or an output; in names a byte that "
                        "is not part of valid UTF-8 is written \\udcXX (U+DC00 + the byte, as Python's "
                        "surrogateescape: os.fsencode gives the name back)");
    process
        ->add_option("--out-channels", o.outChannels,
                     "channels of the output (default the input file's); plug-in outputs beyond are dropped")
        ->check(CLI::Range(1, 4096));
    process
        ->add_option("--channels", o.channels,
                     std::string("how a file whose channels the plug-in does not take is run (by default such a "
                                 "file is refused): ") +
                         zuvst::engine::kChannelPolicyHelp + "; the summary says the choice")
        ->check(CLI::IsMember({"auto", "each", "pairs", "mix"}))
        ->type_name("POLICY");
    process->add_option("--in-channels", o.inChannels,
                        "file channels for the plug-in's main inputs, e.g. 1,2 (needed when the file has more "
                        "channels than the plug-in has main inputs)");
    process->add_option("--sidechain", o.sidechain, "a file for the plug-in's inputs beyond its main ones");
    process
        ->add_option("--midi", o.midi,
                     "a standard MIDI file (type 0 or 1) played to the plug-in, each event at its frame with "
                     "tempo changes; IN may be left out for an instrument (PLUGIN OUT --midi FILE): the output "
                     "then has the plug-in's outputs, at --rate (default 48000 Hz), and lasts the MIDI plus "
                     "--tail-seconds (default 2). With -o: every MIDI file among the inputs is rendered alone "
                     "(--midi A.mid B.mid -o DIR; a folder gives its MIDI files), or, with audio inputs, FILE is "
                     "played with each")
        ->type_name("FILE");
    process
        ->add_option("--presets", o.presets,
                     "batch (-o DIR): render the one input (an audio file, or the --midi file alone) through "
                     "every preset (.fxp, .fxb) under the folder, each a job named after its preset; a preset "
                     "that crashes or hangs the plug-in is reported and the batch goes on")
        ->type_name("DIR");
    process->add_flag("--no-compensate", o.noCompensate,
                      "keep the plug-in's delay (by default the output is aligned with the input)");
    process->add_option("--tail-seconds", o.tailSeconds, "the tail when the plug-in reports none (implies --tail)")
        ->check(CLI::Range(0.0, 3600.0));
    process->add_option("--out-rate", o.outRate, "the output's sample rate (default the input's)")
        ->check(CLI::Range(8000.0, 384000.0));
    process
        ->add_option("--format", o.format,
                     "the output format: wav, aiff, flac, ogg, opus, mp3, caf, au, w64, rf64 (default from the name)")
        ->check([](const std::string& word) {
            // A format word is accepted when the engine finds an output format for it with no file
            // name.
            return zuvst::engine::OutputFormatFor("", word, 0)
                       ? std::string()
                       : "\"" + word +
                             "\" is not an output format: wav, aiff, flac, ogg, opus, mp3, caf, au, w64, rf64";
        });
    process
        ->add_option("--bitrate", o.bitrate,
                     "kb/s of an MP3 (constant; default 192, at most 160 below 32 kHz, 64 below 16 kHz) or Opus "
                     "output (variable; default the encoder's own)")
        ->check(CLI::Range(1, 4096));
    process
        ->add_option("--quality", o.quality,
                     "0 to 10, 10 the best: an MP3 (variable bitrate), Ogg Vorbis (default 4) or Opus output")
        ->check(CLI::Range(0.0, 10.0));
    process
        ->add_option("--dither", o.dither,
                     "on, off or auto: TPDF dither of 1 step when writing 16 or 8 bits (auto, the default: when the "
                     "plug-in's samples have more bits than the file, e.g. --sample-type 32 into 16 bits; by default "
                     "the plug-in takes the file's own sample format)")
        ->check(CLI::IsMember({"on", "off", "auto"}));
    inProcess(process);
    process
        ->add_option("--block", o.block,
                     "frames per block (default 1024, as a plug-in's call in Python): each call to the plug-in "
                     "takes this many frames")
        ->check(CLI::Range(1, 1 << 16));
    process
        ->add_option("--sample-type", o.sampleType,
                     "the host sample type (16-19, 32, 33, 48, 49, 64-66); by default that of the output's sample "
                     "format")
        ->check([](const std::string& text) {
            // A type counts only if the audio library knows its width and can copy it to and from
            // 64-bit float; 0 and values from 256 up are refused before asking.
            char* end = nullptr;
            const long type = std::strtol(text.c_str(), &end, 10);
            const bool known = !text.empty() && !*end && type > 0 && type < 256 &&
                               ZuAudio_BytesFromSampleType(ZUSAMPLETYPE(type)) > 0 &&
                               ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE(type), ZUSAMPLETYPE_FLOAT64) &&
                               ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64, ZUSAMPLETYPE(type));
            return known ? std::string() : "\"" + text + "\" is not a host sample type: 16-19, 32, 33, 48, 49, 64-66";
        });
    process
        ->add_option("--rate", o.rate,
                     "run the plug-in at HZ (8000 to 384000): the input is resampled to it and the output back to "
                     "the input's rate (or --out-rate), with libsoxr at its high quality")
        ->check(CLI::Range(8000.0, 384000.0));
    process
        ->add_option(
            "--param", o.params,
            "set parameter INDEX or NAME (case, spaces, _ and - ignored) to VALUE: a bare number from 0 to 1 is "
            "the 0..1 value; a number with a unit (-20dB), a sign (+1) or outside 0..1 is in the "
            "plug-in's units, as is a text it shows (Soft); a value it cannot show is refused with the "
            "nearest it can; may be repeated")
        ->type_name("I=V")
        ->allow_extra_args(false)
        ->check([](const std::string& s) {
            return s.find('=') == std::string::npos ? "needs INDEX=VALUE or NAME=VALUE" : "";
        });
    process->add_option("--program", o.program, "choose program N (with --bank --load: the program after loading)")
        ->check(CLI::Range(0, INT32_MAX));
    process->add_option("--load", o.load, "load a program (with --bank a bank) file before processing");
    process->add_option("--save", o.save,
                        "save the program (with --bank the bank) after processing, whole or not at all");
    process->add_flag("--bank", o.bank, "--load and --save take a bank");
    process->add_flag("--tail", o.tail,
                      "go on for the plug-in's tail after the input ends (a tail it reports; one of more than 60 s is "
                      "cut to 60 s; none: a warning, and --tail-seconds gives one)");
    process->add_flag("--accept-truncated", o.acceptTruncated,
                      "process an input cut short (its header announces more audio than it holds) as far as it "
                      "goes, with a warning; by default such an input fails");
    // --progress and --quiet set 1 and 0 over the default -1; the later one on the line wins.
    process->add_flag_function(
        "--progress", [&](int64_t) { o.progress = 1; }, "show the progress bar");
    process->add_flag_function(
        "--quiet", [&](int64_t) { o.progress = 0; }, "hide the progress bar");

    CLI::App* scan = app.add_subcommand("scan",
                                        "probe every .so file under the directories, each in a server of its own; "
                                        "without a directory: VST_PATH and LXVST_PATH, else ~/.vst, ~/.lxvst, "
                                        "/usr/lib/vst, /usr/lib/lxvst, /usr/local/lib/vst, /usr/local/lib/lxvst");
    scan->add_option("DIR", o.files, "directories to scan");
    scan->add_option("--timeout", o.timeout, "give each probe up after MS ms (default 5000)")
        ->check(CLI::Range(1u, 3600000u));
    scan->add_option("--jobs", o.jobs, "probes at once (default 2, as zuvst.scan in Python)")->check(CLI::Range(1, 64));
    scan->add_flag("--json", o.json, "one JSON object per line (the summary on standard error)");
    scan->add_flag("--rescan", o.rescan,
                   "probe every file again; by default a file unchanged since an earlier scan (path, size, time, "
                   "zuvst version) is taken from $XDG_CACHE_HOME/zuvst/plugins.json; a file there that is not a "
                   "cache (not a regular file, over 32 MiB, not JSON, nested over 16 levels) is renamed "
                   "plugins.json.bad and rebuilt, with one line saying so");
    scan->add_flag("--sort", o.sort, "print the results in path order at the end instead of as they come");
    scan->add_flag_function(
        "--progress", [&](int64_t) { o.progress = 1; }, "show how far the scan is");
    scan->add_flag_function(
        "--quiet", [&](int64_t) { o.progress = 0; }, "hide it");

    CLI::App* edit = app.add_subcommand("edit", "the plug-in's editor in a window (needs X11)");
    common(edit, true, true, callLimit);
    inProcess(edit);
    edit->add_option("--load", o.load, "load a program (with --bank a bank) file before the editor opens");
    edit->add_option("--save", o.save, "save the program (with --bank the bank) when the editor closes");
    edit->add_flag("--bank", o.bank, "--load and --save take a bank");
    edit->add_option("--program", o.program, "choose program N before the editor opens")
        ->check(CLI::Range(0, INT32_MAX));

    for (CLI::App* verb : {probe, shell, params, process, scan, edit}) verb->footer("");
    // bridge brings its own subcommands and options.
    AddBridgeVerb(&app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version are not errors: app.exit prints them and returns their status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // A short line and a hint, not the whole help.
        const CLI::App* verb = nullptr;
        // The last subcommand that was seen is the verb being parsed; none means the first word
        // named no verb.
        for (const CLI::App* v : app.get_subcommands()) verb = v;
        std::string message = e.what();
        // CLI11 checks the range before it converts: "Value 3x not in range" is a value that is no number.
        const size_t value = message.find("Value "), range = message.find(" not in range ");
        if (value != std::string::npos && range != std::string::npos && range > value + 6) {
            const std::string given = message.substr(value + 6, range - value - 6);
            char* end = nullptr;
            const double number = std::strtod(given.c_str(), &end);
            double low = 0, high = 0;
            const bool bounds = std::sscanf(message.c_str() + range, " not in range %lf to %lf", &low, &high) == 2;
            if (given.empty() || *end)
                message = message.substr(0, value) + "\"" + given + "\" is not a number (" + message.substr(range + 5) +
                          ")";
            else if (bounds && number >= low && number <= high)
                message = message.substr(0, value) + given + " is not a whole number (" + message.substr(range + 5) +
                          ")";
        }
        // An unknown first word that is not an option gets the nearest verb, when Suggest finds
        // one.
        if (!verb && argc > 1 && argv[1][0] != '-') {
            const std::string suggestion = Suggest(argv[1]);
            std::fprintf(stderr, "zuvst: unknown verb \"%s\"%s; the verbs are %s (zuvst --help)\n", argv[1],
                         suggestion.empty() ? "" : ("; did you mean " + suggestion + "?").c_str(), kVerbs);
        } else if (verb && dynamic_cast<const CLI::ExtrasError*>(&e)) {
            std::string extra;
            for (const std::string& a : verb->remaining())
                if (extra.empty() && a.size() > 1 && a[0] == '-') extra = a;
            if (!extra.empty())
                std::fprintf(stderr, "zuvst %s: %s is not an option of %s (zuvst %s --help)\n",
                             verb->get_name().c_str(), extra.c_str(), verb->get_name().c_str(),
                             verb->get_name().c_str());
            else
                std::fprintf(stderr, "zuvst %s: %s (zuvst %s --help)\n", verb->get_name().c_str(), message.c_str(),
                             verb->get_name().c_str());
        } else if (!verb) {
            std::fprintf(stderr, "zuvst: %s; a verb comes first: %s (zuvst --help)\n", message.c_str(), kVerbs);
        } else {
            std::fprintf(stderr, "zuvst %s: %s (zuvst %s --help)\n", verb->get_name().c_str(), message.c_str(),
                         verb->get_name().c_str());
        }
        return kExitUsage;
    }
    // o.verb is the one parsed subcommand's name.
    for (CLI::App* verb : app.get_subcommands()) o.verb = verb->get_name();
    // Converted only now, once the verb is known, so the message can name the verb.
    if (!uniqueIdText.empty() && !ParseUniqueId(uniqueIdText, &o.uniqueId)) {
        std::fprintf(stderr, "zuvst %s: --unique-id: \"%s\" is not a number nor four characters (zuvst %s --help)\n",
                     o.verb.c_str(), uniqueIdText.c_str(), o.verb.c_str());
        return kExitUsage;
    }
    if (o.verb == "process") o.files = files;
    // A server has a current folder of its own (a shared one was started by another program): the plug-in
    // is named to it by an absolute path.
    if (!o.plugin.empty() && o.plugin[0] != '/')
        if (char* cwd = getcwd(nullptr, 0)) {
            o.plugin = std::string(cwd) + "/" + o.plugin;
            std::free(cwd);
        }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Installed only after parsing, so help and usage errors exit normally; from here on a signal
    // also ends the server and any scan probes.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    // A reader that goes away (zuvst ... | head) ends the output quietly.
    signal(SIGPIPE, SIG_IGN);

    // scan and bridge get no factory here and skip the preset checks.
    if (o.verb == "scan") return Scan(o);
    if (o.verb == "bridge") return BridgeMain();
    if (const int wrongKind = CheckPresetKind(o)) return wrongKind;
    // Each link's --load and --bank are checked the same way, on a copy of the options.
    for (const Options::Link& link : o.then) {
        Options linked = o;
        linked.load = link.load;
        linked.bank = link.bank;
        if (const int wrongKind = CheckPresetKind(linked)) return wrongKind;
    }
    // process starts its own servers, so no factory is made for it here.
    if (o.verb == "process") return ProcessMain(o);

    // Anything left is probe, shell, params or edit, edit taking whatever is not one of the other
    // three.
    int (*run)(IZuVstEffectFactory*, const Options&) = o.verb == "probe"    ? Probe
                                                       : o.verb == "shell"  ? Shell
                                                       : o.verb == "params" ? Params
                                                                            : Edit;
    bool windows = false;
    // Refused before any server starts: a file no server here runs, or a Windows plug-in with
    // --in-process.
    if (const int refused = CheckWhereItRuns(o, &windows)) return refused;
    FactoryHolder factory;
    factory.inProcess = o.inProcess ? TRUE : FALSE;
    uint32_t serverPid = 0;
    // A Windows plug-in gets a Windows server of its own; the shared server is the Linux one.
    const HRESULT hr = windows ? StartPrivateServerFor(WidePath(o.plugin).c_str(), IID_IZuVstEffectFactory,
                                                       reinterpret_cast<void**>(&factory.p), u"zuvst",
                                                       u"zuvst command-line host", &serverPid)
                               : ConnectEffectFactory(factory.inProcess, IID_IZuVstEffectFactory,
                                                      reinterpret_cast<void**>(&factory.p), u"zuvst",
                                                      u"zuvst command-line host", &serverPid);
    factory.privatePid = windows ? serverPid : 0;
    // Recorded before the status is checked, so the watchdog and EndServer know the server from
    // the first call on.
    SetServer(serverPid, o.inProcess);
    if (FAILED(hr)) return Fail("starting the server for", o.plugin, hr);
    // The factory goes back, through FactoryHolder, when Run returns after the verb.
    return run(factory.p, o);
}

} // namespace

int main(int argc, char** argv)
{
    // Stays 1 if Run throws.
    int status = kExitFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) { // out of memory on the way: one line, and the exit below still runs
        std::fprintf(stderr, "zuvst: %s\n", e.what());
    }
    // Flushed by hand because _exit skips stdio's flushing.
    std::fflush(stdout);
    std::fflush(stderr);
    // A plug-in thread that never returned may hold the loader's lock, on which the normal exit would wait.
    zuvst_io::RemoveTemporaryFiles();
    _exit(status);
}
