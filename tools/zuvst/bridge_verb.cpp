// zuvst bridge: stand-ins that any VST 2 host loads in place of a plug-in, each a copy of the stand-in
// library with a record beside it naming its target.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "standin/record.h"

namespace zuvst_cli {

namespace {

namespace fs = std::filesystem;
using zuvst::standin::Record;

// Command-line state shared by every verb. paths holds the PATH operands of add and the NAME
// operands of remove, and the subcommand pointers tell BridgeMain which verb was parsed.
struct BridgeOptions {
    std::vector<std::string> paths;
    std::string to;
    bool shared = false;
    bool json = false;
    CLI::App *add = nullptr, *list = nullptr, *sync = nullptr, *remove = nullptr;
} g_bridge;

// Falls back to the current folder when HOME is unset or empty, giving ./.vst/zuvst.
std::string DefaultFolder()
{
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.vst/zuvst";
}

std::string Folder() { return g_bridge.to.empty() ? DefaultFolder() : g_bridge.to; }

// The stand-in library: $ZUVST_STANDIN, else lib/libzuvst-standin.so beside this program's bin/.
std::string StandInLibrary()
{
    // A set, nonempty ZUVST_STANDIN wins. Otherwise the path is built from the resolved
    // executable, so /opt/x/bin/zuvst gives /opt/x/lib/libzuvst-standin.so. If the link cannot be
    // read, self is empty and the result is the relative path lib/libzuvst-standin.so.
    if (const char* given = std::getenv("ZUVST_STANDIN"); given && *given) return given;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "lib" / "libzuvst-standin.so").string();
}

// A Linux plug-in (.so) or a Windows one (.dll in any case) that is not one of our stand-ins.
bool IsPluginFile(const fs::path& p)
{
    std::error_code ec;
    return IsPlugInName(p.filename().string()) && fs::is_regular_file(p, ec) &&
           !fs::exists(p.string() + zuvst::standin::kRecordSuffix, ec);
}

// The stand-in's file name: the plug-in's, as a Linux library (a host looks for .so files only).
fs::path CopyName(const fs::path& target)
{
    // foo.DLL becomes foo.so; a Linux name is kept as it is.
    return IsWindowsPlugInName(target.filename().string()) ? fs::path(target.stem().string() + ".so")
                                                           : target.filename();
}

// Writes bytes to path through a temporary name beside it, so that a host never loads half a copy.
bool WriteWhole(const fs::path& path, const std::string& bytes, std::string* why)
{
    // The temporary sits in the target's own folder, so the rename stays within one file system.
    // The process id keeps two concurrent runs from sharing a temporary name.
    const fs::path temp = path.parent_path() /
                          ("." + path.filename().string() + ".zuvst-tmp-" + std::to_string(getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        // Flushing before testing the stream makes a failed write of the buffered bytes show up
        // here rather than pass unnoticed in the destructor.
        out.flush();
        if (!out) {
            *why = "cannot write " + temp.string();
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // On success the rename replaces any existing file at path in one step.
    fs::rename(temp, path, ec);
    if (ec) {
        *why = "cannot rename " + temp.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool ReadWhole(const std::string& path, std::string* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Whether copy may be written for record: no file there, or a stand-in of ours for the same plug-in.
bool MayReplace(const fs::path& copy, const Record& record, std::string* why)
{
    std::error_code ec;
    if (!fs::exists(copy, ec)) return true;
    Record old;
    // A file with no readable record beside it counts as someone else's and is never overwritten.
    // The reader's own reason is replaced by this message.
    if (!zuvst::standin::ReadRecord(copy.string() + zuvst::standin::kRecordSuffix, &old, why)) {
        *why = copy.string() + " exists and is not a stand-in";
        return false;
    }
    if (old.target != record.target || old.subPlugin != record.subPlugin) {
        *why = copy.string() + " already stands in for " + old.target +
               (old.subPlugin ? " (plug-in " + std::to_string(old.subPlugin) + " of its shell)" : "");
        return false;
    }
    return true;
}

// A name for a file from a plug-in's: no folder separators or control characters.
std::string FileWord(const std::string& name)
{
    std::string word;
    // Each '/' and each byte below 0x20 becomes '_', so "A/B\t" gives "A_B_". An empty name gives
    // "unnamed".
    for (char c : name) word += (c == '/' || uint8_t(c) < 0x20) ? '_' : c;
    return word.empty() ? "unnamed" : word;
}

int Make(Record record, const fs::path& copy);

// A shell's plug-ins: a stand-in each, NAME.PLUGIN.so beside where the shell's own would be.
int MakeShell(const Record& shell, const fs::path& copy)
{
    // Reached once probing shows the target is a shell; an empty list fails before any file is
    // written.
    if (shell.shellPlugins.empty())
        return FailWhy("making a stand-in for", shell.target, "it is a shell plug-in that names no plug-ins");
    int status = kExitDone;
    for (const auto& [id, name] : shell.shellPlugins) {
        Record record;
        record.target = shell.target;
        record.subPlugin = id;
        record.shared = shell.shared;
        const fs::path one = copy.parent_path() / (copy.stem().string() + "." + FileWord(name) + ".so");
        std::string why;
        // A failure is kept in status, but the loop goes on, so one clash does not stop the other
        // plug-ins.
        if (!MayReplace(one, record, &why))
            status = FailWhy("making a stand-in for", shell.target + " (" + name + ")", why);
        else if (Make(record, one) != kExitDone)
            status = kExitFailed;
    }
    return status;
}

// A stand-in for record.target as NAME.so in the folder: probed, copied, its record written.
int Make(Record record, const fs::path& copy)
{
    std::string why;
    // Probing fills in what the rest of Make reads (name, info, category, shell list). record is
    // taken by value, so these changes stay local.
    if (!zuvst::standin::ProbeTarget(&record, &why)) return FailWhy("making a stand-in for", record.target, why);
    // A shell is recognised by a nonempty plug-in list or, failing that, by uniqueID 0 together
    // with category 10.
    if (!record.shellPlugins.empty() || (record.info.uniqueID == 0 && record.category == 10))
        return MakeShell(record, copy);
    std::string library;
    if (!ReadWhole(StandInLibrary(), &library))
        return FailWhy("making a stand-in for", record.target,
                       "the stand-in library " + StandInLibrary() + " is missing");
    // The record first: a copy without one would load as a stand-in that says it has no plug-in.
    if (!WriteWhole(copy.string() + zuvst::standin::kRecordSuffix, zuvst::standin::RecordText(record), &why) ||
        !WriteWhole(copy, library, &why))
        return FailWhy("making a stand-in for", record.target, why);
    // Mode 755: only the owner may write, and everyone may read and load the copy.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (g_bridge.json)
        std::printf("%s\n", nlohmann::ordered_json(
                                {{"stand-in", copy.string()}, {"target", record.target}, {"name", record.name}})
                                .dump()
                                .c_str());
    else
        std::printf("%s -> %s (%s)\n", copy.string().c_str(), record.target.c_str(), record.name.c_str());
    return kExitDone;
}

struct Existing {
    fs::path copy;
    Record record;
    bool readable = false;
    std::string why;
};

std::vector<Existing> StandIns(const std::string& folder)
{
    std::vector<Existing> all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().string();
        const std::string suffix = zuvst::standin::kRecordSuffix;
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        Existing e;
        e.copy = name.substr(0, name.size() - suffix.size());
        e.readable = zuvst::standin::ReadRecord(name, &e.record, &e.why);
        all.push_back(std::move(e));
    }
    std::sort(all.begin(), all.end(), [](const Existing& a, const Existing& b) { return a.copy < b.copy; });
    return all;
}

// Errors are ignored, so a half-removed pair, with either file already missing, is still cleared.
void RemoveStandIn(const fs::path& copy)
{
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(copy.string() + zuvst::standin::kRecordSuffix, ec);
}

int Add()
{
    const fs::path folder = Folder();
    std::error_code ec;
    // A failure here is not checked; the directory test that follows decides.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return FailWhy("making stand-ins in", folder.string(), "not a folder");
    std::vector<fs::path> targets;
    for (const std::string& p : g_bridge.paths) {
        // weakly_canonical resolves even a path that does not exist, which then falls to the
        // no-such-file branch below.
        const fs::path path = fs::weakly_canonical(p, ec);
        if (fs::is_directory(path, ec)) {
            // Unreadable subfolders are skipped rather than ending the scan.
            for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec))
                if (IsPluginFile(it->path())) targets.push_back(fs::canonical(it->path(), ec));
        } else if (fs::is_regular_file(path, ec)) {
            if (fs::exists(path.string() + zuvst::standin::kRecordSuffix, ec))
                return FailWhy("making a stand-in for", p, "it is a stand-in itself");
            targets.push_back(fs::canonical(path, ec));
        } else {
            return FailWhy("making a stand-in for", p, "no such file or folder");
        }
    }
    // Sorting fixes the order of the work and of its output.
    std::sort(targets.begin(), targets.end());
    int status = kExitDone;
    for (const fs::path& target : targets) {
        if (fs::equivalent(target.parent_path(), folder, ec)) continue; // our own copies
        const fs::path copy = folder / CopyName(target);
        Record record;
        record.target = target.string();
        record.shared = g_bridge.shared;
        // A file of that name that is not one of ours, or ours for another plug-in, stays as it is (a shell's
        // plug-ins are checked one by one).
        std::string why;
        if (!MayReplace(copy, record, &why)) {
            status = FailWhy("making a stand-in for", target.string(), why);
            continue;
        }
        if (Make(record, copy) != kExitDone) status = kExitFailed;
    }
    return status;
}

int List()
{
    for (const Existing& e : StandIns(Folder())) {
        std::string state = "ok", why;
        // The states are unreadable (the record could not be read), changed (the target no longer
        // matches its record but still exists) and gone (the target path no longer exists).
        if (!e.readable)
            state = "unreadable", why = e.why;
        else if (!zuvst::standin::TargetUnchanged(e.record, &why))
            state = access(e.record.target.c_str(), F_OK) == 0 ? "changed" : "gone";
        if (g_bridge.json) {
            nlohmann::ordered_json j {
                {"stand-in", e.copy.string()}, {"target", e.record.target}, {"name", e.record.name}, {"state", state}};
            if (!why.empty()) j["why"] = why;
            // The replace handler turns invalid UTF-8 in paths into replacement characters instead
            // of throwing.
            std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        } else {
            std::printf("%-40s %-8s %s%s\n", e.copy.filename().string().c_str(), state.c_str(), e.record.target.c_str(),
                        e.record.shared ? " (shared server)" : "");
        }
    }
    return kExitDone;
}

int Sync()
{
    int status = kExitDone;
    for (const Existing& e : StandIns(Folder())) {
        if (!e.readable || access(e.record.target.c_str(), F_OK) != 0) {
            std::printf("removed %s (%s)\n", e.copy.string().c_str(),
                        e.readable ? ("its plug-in " + e.record.target + " is gone").c_str() : e.why.c_str());
            RemoveStandIn(e.copy);
            continue;
        }
        Record record;
        record.target = e.record.target;
        record.subPlugin = e.record.subPlugin;
        record.shared = e.record.shared;
        if (Make(record, e.copy) != kExitDone) status = kExitFailed;
    }
    return status;
}

int Remove()
{
    int status = kExitDone;
    const std::vector<Existing> all = StandIns(Folder());
    for (const std::string& what : g_bridge.paths) {
        std::error_code ec;
        const std::string canonical = fs::weakly_canonical(what, ec).string();
        bool found = false;
        for (const Existing& e : all) {
            const std::string file = e.copy.filename().string();
            if (file == what || file == what + ".so" || file == CopyName(what).string() ||
                e.copy.string() == canonical || e.record.target == canonical) {
                RemoveStandIn(e.copy);
                std::printf("removed %s\n", e.copy.string().c_str());
                found = true;
            }
        }
        if (!found)
            status = FailWhy("removing the stand-in", what, "no stand-in of that name or target in " + Folder());
    }
    return status;
}

} // namespace

void AddBridgeVerb(CLI::App* app)
{
    CLI::App* bridge = app->add_subcommand(
        "bridge", "stand-ins: plug-ins any VST 2 host loads in place of the real ones, which then run in a server");
    // Exactly one of add, list, sync and remove must follow bridge.
    bridge->require_subcommand(1, 1);
    bridge->footer("Stand-ins go to " + DefaultFolder() +
                   " unless --to names a folder (hosts that search ~/.vst and its subfolders find them there).\n"
                   "The environment of the host tunes them: ZUVST_STANDIN_DEADLINE_MS (a block's wait; default its "
                   "own duration), ZUVST_STANDIN_HANG_MS (a server given no answer this long is replaced; 300), "
                   "ZUVST_STANDIN_SHARED=1 (one server for all), ZUVST_STANDIN_NOTIFY=0 (no desktop notices).");
    // Gives each verb the same --to and --json options.
    const auto folder = [](CLI::App* verb) {
        verb->add_option("--to", g_bridge.to, "the folder of the stand-ins (default " + DefaultFolder() + ")");
        verb->add_flag("--json", g_bridge.json, "one JSON object per line");
    };
    g_bridge.add = bridge->add_subcommand("add", "make a stand-in for each plug-in file, or each under a folder");
    g_bridge.add->add_option("PATH", g_bridge.paths, "plug-in files or folders")->required();
    g_bridge.add->add_flag("--shared", g_bridge.shared,
                           "these stand-ins share one server per host process (less memory; one crash takes them "
                           "all down together)");
    folder(g_bridge.add);
    g_bridge.list = bridge->add_subcommand("list",
                                           "each stand-in, its plug-in, and whether that is still the same file");
    folder(g_bridge.list);
    g_bridge.sync = bridge->add_subcommand(
        "sync", "renew every stand-in (after an update of zuvst or of a plug-in); drop those whose plug-in is gone");
    folder(g_bridge.sync);
    g_bridge.remove = bridge->add_subcommand("remove", "remove stand-ins by name or by their plug-in's path");
    g_bridge.remove->add_option("NAME", g_bridge.paths, "a stand-in's file name or a plug-in path")->required();
    folder(g_bridge.remove);
}

// Parsing requires exactly one subcommand, so falling through to Remove means remove was chosen.
int BridgeMain()
{
    if (g_bridge.add->parsed()) return Add();
    if (g_bridge.list->parsed()) return List();
    if (g_bridge.sync->parsed()) return Sync();
    return Remove();
}

} // namespace zuvst_cli
