#include "standin/record.h"

#include <zuvst/launcher.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/text.h"

namespace zuvst::standin {

namespace {

using Json = nlohmann::ordered_json;

std::string Narrow(const WCHAR* text) { return platform::WideToUtf8String(text); }

// True only for a regular file that stat reaches; on false neither output is written. The mtime is
// seconds times 10^9 plus the nanosecond part, so 1 s and 500 ns gives 1000000500.
bool FileStamp(const std::string& path, uint64_t* size, int64_t* mtimeNs)
{
    struct stat st {};
    // A directory or other non-regular file fails here just as a missing one does.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = uint64_t(st.st_size);
    *mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// The library's words for the status, then the status in hex, as in "...; status 0x80004005"; the
// 16-byte buffer holds "0x", eight digits and the terminator.
std::string StatusWords(HRESULT hr)
{
    char words[256] = {};
    DescribeStatus(hr, words, sizeof words);
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", uint32_t(hr));
    return std::string(words) + "; status " + status;
}

} // namespace

// Only "target" is required: at() throws when it is missing. Every other key falls back to the
// Record default when absent, and vstVersion falls back to 2400. A parse error or a key of the
// wrong type throws, and the catch turns it into why.
bool ReadRecord(const std::string& path, Record* r, std::string* why)
{
    std::ifstream in(path);
    if (!in) {
        *why = "no record " + path + " beside the stand-in";
        return false;
    }
    try {
        const Json j = Json::parse(in);
        r->target = j.at("target").get<std::string>();
        // value() returns the default only for a missing key; a present key of the wrong type
        // throws, which the catch below reports.
        r->subPlugin = j.value("subPlugin", 0);
        r->targetSize = j.value("targetSize", uint64_t(0));
        r->targetMtimeNs = j.value("targetMtimeNs", int64_t(0));
        r->name = j.value("name", std::string());
        r->vendor = j.value("vendor", std::string());
        r->product = j.value("product", std::string());
        r->info.uniqueID = j.value("uniqueId", 0);
        r->info.version = j.value("version", 0);
        r->info.vendorVersion = j.value("vendorVersion", 0);
        r->info.numPrograms = j.value("programs", 0);
        r->info.numParams = j.value("params", 0);
        r->info.numInputs = j.value("inputs", 0);
        r->info.numOutputs = j.value("outputs", 0);
        r->info.initialDelay = j.value("initialDelay", 0);
        r->info.flags = j.value("flags", 0);
        r->category = j.value("category", 0);
        r->vstVersion = j.value("vstVersion", 2400);
        r->shared = j.value("shared", false);
    } catch (const std::exception& e) {
        *why = "the record " + path + " is not readable: " + e.what();
        return false;
    }
    // Bounds a host relies on: a record edited by hand must not make it allocate without end.
    const auto bad = [](int32_t v, int32_t most) { return v < 0 || v > most; };
    // Checked after the whole parse: an empty target, or negative or oversized counts, fail the
    // read. Fields such as flags, category and initialDelay are taken as written.
    if (r->target.empty() || bad(r->info.numParams, 100000) || bad(r->info.numPrograms, 100000) ||
        bad(r->info.numInputs, ZUVST_MAX_CHANNELS) || bad(r->info.numOutputs, ZUVST_MAX_CHANNELS)) {
        *why = "the record " + path + " holds values out of range";
        return false;
    }
    return true;
}

// ordered_json keeps insertion order, so keys are written in exactly this sequence. subPlugin is
// left out when 0, and ReadRecord reads its absence back as 0; shellPlugins is never written.
std::string RecordText(const Record& r)
{
    Json j;
    j["target"] = r.target;
    if (r.subPlugin) j["subPlugin"] = r.subPlugin;
    j["targetSize"] = r.targetSize;
    j["targetMtimeNs"] = r.targetMtimeNs;
    j["name"] = r.name;
    j["vendor"] = r.vendor;
    j["product"] = r.product;
    j["uniqueId"] = r.info.uniqueID;
    j["version"] = r.info.version;
    j["vendorVersion"] = r.info.vendorVersion;
    j["programs"] = r.info.numPrograms;
    j["params"] = r.info.numParams;
    j["inputs"] = r.info.numInputs;
    j["outputs"] = r.info.numOutputs;
    j["initialDelay"] = r.info.initialDelay;
    j["flags"] = r.info.flags;
    j["category"] = r.category;
    j["vstVersion"] = r.vstVersion;
    j["shared"] = r.shared;
    // Indent 2, non-ASCII kept as is, and invalid UTF-8 in a name replaced rather than thrown on;
    // a trailing newline ends the file.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Stamps the file before starting anything, so the stamp is of the file as probed. A failure of
// GetInfo or CreateEffect fails the probe; failing name, vendor or product calls only leave those
// fields as they were. The factory is released on every path after the server started.
bool ProbeTarget(Record* r, std::string* why)
{
    if (!FileStamp(r->target, &r->targetSize, &r->targetMtimeNs)) {
        *why = "the plug-in file " + r->target + " does not exist or is not a file";
        return false;
    }
    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    // The server that runs the target's kind of file (a Windows one for a Windows plug-in).
    const std::u16string path = platform::PathToWideString(r->target.c_str());
    HRESULT hr = StartPrivateServerFor(path.c_str(), IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory),
                                       u"zuvst", u"zuvst stand-in", &pid);
    if (FAILED(hr)) {
        *why = "starting a server failed: " + StatusWords(hr);
        return false;
    }
    const uint32_t savedLimit = GetCallTimeLimit();
    // A long limit for the probe's calls; the caller's own limit is put back once the effect is
    // released.
    SetCallTimeLimit(15000);
    IZuVstEffect2* effect = nullptr;
    hr = factory->CreateEffect(path.c_str(), r->subPlugin, IID_IZuVstEffect2, reinterpret_cast<void**>(&effect));
    if (SUCCEEDED(hr)) {
        // Cleared before each call so a call that succeeds without writing text cannot pass on the
        // previous string.
        WCHAR text[256] = {};
        if (SUCCEEDED(effect->GetEffectName(text, 256))) r->name = Narrow(text);
        text[0] = 0;
        if (SUCCEEDED(effect->GetVendorString(text, 256))) r->vendor = Narrow(text);
        text[0] = 0;
        if (SUCCEEDED(effect->GetProductString(text, 256))) r->product = Narrow(text);
        hr = effect->GetInfo(&r->info);
        int32_t category = 0, vstVersion = 0;
        if (SUCCEEDED(hr) && SUCCEEDED(effect->GetCategory(&category, &vstVersion))) {
            r->category = category;
            // A reported vstVersion of 0 becomes 2400, the same default ReadRecord uses.
            r->vstVersion = vstVersion ? vstVersion : 2400;
        }
        // A shell: the plug-ins in it, one stand-in each (at most a few thousand, against one that never ends).
        constexpr int32_t kShellCategory = 10;
        r->shellPlugins.clear();
        // Runs only when probing the shell itself (subPlugin 0, shell category) and GetInfo
        // succeeded; it stops at the first answer other than S_OK, at an ID of 0, or after 4096
        // entries.
        for (int i = 0; SUCCEEDED(hr) && r->subPlugin == 0 && r->category == kShellCategory && i < 4096; ++i) {
            int32_t id = 0;
            text[0] = 0;
            if (effect->ShellGetNextPlugin(&id, text, 256) != S_OK || id == 0) break;
            r->shellPlugins.emplace_back(id, Narrow(text));
        }
        effect->Release();
    }
    SetCallTimeLimit(savedLimit);
    if (FAILED(hr)) {
        // How a lost server ended, once the crash-report library has seen it end.
        ZUVSTSERVEREND end {};
        GetServerEnd(pid, &end);
        // Only a disconnect waits: up to 100 polls of 10 ms, one second, for the end to show as
        // exited or killed rather than running.
        for (int i = 0; i < 100 && hr == RPC_E_DISCONNECTED && end.state == ZUVST_SERVER_RUNNING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            GetServerEnd(pid, &end);
        }
        *why = "loading " + r->target + " failed: " + StatusWords(hr);
        if (end.state == ZUVST_SERVER_KILLED)
            *why += " (its server was killed by signal " + std::to_string(end.code) + ")";
        else if (end.state == ZUVST_SERVER_EXITED)
            *why += " (its server exited with code " + std::to_string(end.code) + ")";
        // The server is ended here, before the factory is released below.
        EndPrivateServer(pid);
    }
    ReleasePrivateServer(pid, factory);
    if (FAILED(hr)) return false;
    // Checked after the server is gone, on the channel counts GetInfo reported, with the same
    // bound ReadRecord enforces.
    if (r->info.numInputs > ZUVST_MAX_CHANNELS || r->info.numOutputs > ZUVST_MAX_CHANNELS) {
        *why = "the plug-in has more channels than a stand-in carries";
        return false;
    }
    return true;
}

// Size and mtime must both match exactly; a file rewritten with the same size but a new mtime
// counts as changed.
bool TargetUnchanged(const Record& r, std::string* why)
{
    uint64_t size = 0;
    int64_t mtime = 0;
    if (!FileStamp(r.target, &size, &mtime)) {
        *why = "the plug-in " + r.target + " is gone";
        return false;
    }
    if (size != r.targetSize || mtime != r.targetMtimeNs) {
        *why = "the plug-in " + r.target + " changed since its stand-in was made (zuvst bridge sync renews it)";
        return false;
    }
    return true;
}

} // namespace zuvst::standin
