// Many inputs through one plug-in: workers with servers of their own take files from a queue; a lost or
// hung server is replaced and its file retried; a full disk stops the batch.
#include <sys/stat.h>
#include <unistd.h>
#include <zuvst/launcher.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/text.h"
#include "render.h"
#include "sound_file.h"
#include "zuvst/output_file.h"

namespace fs = std::filesystem;

namespace zuvst::engine {

namespace {

bool IsAudioName(const fs::path& p)
{
    std::string ext = p.extension().string();
    if (ext.empty()) return false;
    ext = ext.substr(1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (IsLeftoverTemporary(p.filename().string())) return false;
    for (const char* known :
         {"wav",  "aif", "aiff", "aifc", "flac", "ogg", "oga", "opus", "mp3", "caf", "au", "snd", "w64",
          "rf64", "wve", "voc",  "paf",  "sd2",  "iff", "svx", "htk",  "sds", "avr", "xi", "mat", "pvf"})
        if (ext == known) return true;
    return false;
}

fs::path WithFormat(fs::path p, const std::string& format)
{
    if (!format.empty()) p.replace_extension("." + ExtensionFor(format));
    return p;
}

// A rendered MIDI file or preset is named after it, with the format's extension (WAV by default).
fs::path Rendered(fs::path p, const std::string& format)
{
    p.replace_extension("." + ExtensionFor(format.empty() ? "wav" : format));
    return p;
}

std::string LowerExtension(const fs::path& p)
{
    std::string ext = p.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}
bool IsPresetName(const fs::path& p) { return LowerExtension(p) == ".fxp" || LowerExtension(p) == ".fxb"; }
bool IsBankName(const fs::path& p) { return LowerExtension(p) == ".fxb"; }

// The regular files under a folder that pass a test, sorted; a folder that skip names is not entered.
std::vector<fs::path> FilesUnder(const std::string& folder, bool (*take)(const fs::path&),
                                 const std::function<bool(const fs::path&)>& skip = {})
{
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (skip && it->is_directory(ec) && skip(it->path()))
            it.disable_recursion_pending();
        else if (it->is_regular_file(ec) && take(it->path()))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool IsMidiPath(const fs::path& p) { return IsMidiFileName(p.string()) && !IsLeftoverTemporary(p.filename().string()); }

// What a job is named by: its preset, its MIDI file or its input.
const std::string& JobName(const PlannedFile& p)
{
    return !p.preset.empty() ? p.preset : !p.midi.empty() ? p.midi : p.input;
}

// No two jobs write one output, and no output is a file its job reads.
void RefuseSharedOutputs(std::vector<PlannedFile>* plan)
{
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < plan->size(); ++i) {
        PlannedFile& p = (*plan)[i];
        const std::string key = fs::path(p.output).lexically_normal().string();
        auto [it, fresh] = seen.emplace(key, i);
        if (!fresh && p.error.empty())
            p.error = "another input (" + JobName((*plan)[it->second]) + ") writes the same output " + p.output;
        for (const std::string* read : {&p.input, &p.midi, &p.preset})
            if (p.error.empty() && !read->empty() && zuvst_io::SameFile(*read, p.output))
                p.error = "its output " + p.output + " is the input itself";
    }
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A listed input's place under the output folder: its relative path as given; an absolute one, or one that
// climbs out of the current folder, by its whole absolute path without the leading slash.
fs::path KeptPath(const std::string& input)
{
    const fs::path p = fs::path(input).lexically_normal();
    if (p.is_relative() && !p.empty() && *p.begin() != "..") return p;
    return fs::absolute(p).lexically_normal().relative_path();
}

} // namespace

bool IsMidiFolder(const std::string& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec) && FilesUnder(path, IsAudioName).empty() && !FilesUnder(path, IsMidiPath).empty();
}

std::vector<PlannedFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
                                   const std::string& format, const std::vector<std::string>& listed, bool midiFolders)
{
    std::vector<PlannedFile> plan;
    const fs::path dir(outputDir);
    // The output folder, where it is inside an input folder, is never read back as input.
    struct stat out {};
    const bool outExists = ::stat(outputDir.c_str(), &out) == 0;
    const auto isOutputDir = [&](const fs::path& p) {
        struct stat st {};
        return outExists && ::stat(p.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino;
    };
    // A MIDI file is rendered alone, named after itself; target is its place under the output folder.
    const auto planned = [&](const fs::path& f, const fs::path& target) {
        PlannedFile p;
        if (IsMidiFileName(f.string())) {
            p.midi = f.string();
            p.output = Rendered(target, format).string();
        } else {
            p.input = f.string();
            p.output = WithFormat(target, format).string();
        }
        return p;
    };
    // A given folder's tree is mirrored under the output folder, a given file written there by its name; a
    // listed input (keep) goes under the output folder by its own path.
    const auto add = [&](const std::string& input, bool keep) {
        std::error_code ec;
        const bool folder = fs::is_directory(input, ec);
        const fs::path base = keep ? dir / KeptPath(input) : folder ? dir : dir / fs::path(input).filename();
        if (folder) {
            if (isOutputDir(input)) {
                plan.push_back(PlannedFile {input, outputDir, "it is the output folder", {}, {}});
                return;
            }
            // A folder is taken whole; its tree is mirrored under the output folder.
            for (const fs::path& f : FilesUnder(input, midiFolders ? IsMidiPath : IsAudioName, isOutputDir))
                plan.push_back(planned(f, base / f.lexically_relative(input)));
        } else {
            PlannedFile p = planned(input, base);
            if (!fs::exists(input, ec)) p.error = "file not found";
            plan.push_back(p);
        }
    };
    for (const std::string& input : inputs) add(input, false);
    for (const std::string& input : listed) add(input, true);
    RefuseSharedOutputs(&plan);
    return plan;
}

std::vector<PlannedFile> PlanPresets(const std::string& presets, const std::vector<std::string>& inputs,
                                     const std::string& outputDir, const std::string& format, std::string* error)
{
    std::vector<PlannedFile> plan;
    std::error_code ec;
    if (!fs::is_directory(presets, ec)) {
        *error = "the preset folder " + presets + " does not exist";
        return plan;
    }
    if (inputs.size() > 1 || (inputs.size() == 1 && fs::is_directory(inputs[0], ec))) {
        *error = "--presets renders one input (an audio file, or the MIDI alone), not several";
        return plan;
    }
    const std::string input = inputs.empty() ? std::string() : inputs[0];
    for (const fs::path& f : FilesUnder(presets, IsPresetName)) {
        PlannedFile p;
        p.input = input;
        p.preset = f.string();
        // Named after the preset, in the input's format (WAV for MIDI alone) unless one is chosen.
        const fs::path relative = f.lexically_relative(presets);
        p.output = (fs::path(outputDir) / (input.empty() || !format.empty()
                                               ? Rendered(relative, format)
                                               : fs::path(relative).replace_extension(fs::path(input).extension())))
                       .string();
        if (!input.empty() && !fs::exists(input, ec)) p.error = input + ": file not found";
        plan.push_back(p);
    }
    if (plan.empty()) *error = "the preset folder " + presets + " holds no preset (.fxp, .fxb)";
    RefuseSharedOutputs(&plan);
    return plan;
}

bool ReadInputList(const std::string& file, std::vector<std::string>* inputs, std::string* error, char separator)
{
    std::ifstream named;
    std::istream* in = &std::cin;
    if (file != "-") {
        named.open(file);
        if (!named) {
            *error = "cannot read the list " + file;
            return false;
        }
        in = &named;
    }
    std::string line;
    while (std::getline(*in, line, separator)) {
        if (separator == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) inputs->push_back(line);
    }
    return true;
}

int32_t OutputFormatFor(const std::string& path, const std::string& format, int32_t inputFormat)
{
    std::string word = format;
    if (word.empty()) {
        const fs::path p(path);
        word = p.extension().string();
        if (!word.empty()) word = word.substr(1);
    }
    int32_t sub = 0;
    const int32_t major = MajorFormatFor(word, &sub);
    return major ? ChooseFormat(major, sub, inputFormat, 2, 48000) : 0;
}

namespace {

// A worker's server: started when first needed, replaced after a crash or a hang.
struct WorkerServer {
    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    bool inProcess = false;

    HRESULT Ensure(const std::string& plugin)
    {
        if (factory) return S_OK;
        if (inProcess) return CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory));
        // The server that runs the plug-in's kind of file (a Windows one for a Windows plug-in).
        return StartPrivateServerFor(platform::PathToWideString(plugin.c_str()).c_str(), IID_IZuVstEffectFactory,
                                     reinterpret_cast<void**>(&factory), u"zuvst", u"batch", &pid);
    }
    void Drop(bool end)
    {
        if (!factory) return;
        if (inProcess)
            factory->Release();
        else {
            if (end) EndPrivateServer(pid);
            ReleasePrivateServer(pid, factory);
        }
        factory = nullptr;
        pid = 0;
    }
};

// A path in a JSON string with every byte kept: valid UTF-8 as it is, a byte that is not part of valid UTF-8
// as the escape \udcXX (U+DC00 + the byte: the rule of platform/text.h, and Python's surrogateescape), so
// that a report's name maps back to its file.
std::string PathJson(const std::string& path)
{
    const std::u16string wide = platform::PathToWideString(path.c_str());
    std::string out = "\"";
    char hex[8];
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t c = wide[i];
        const bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                          wide[i + 1] < 0xE000;
        if (pair) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (c < 0x20 || (c >= 0xD800 && c < 0xE000)) {
            std::snprintf(hex, sizeof(hex), "\\u%04x", unsigned(c));
            out += hex;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

bool SamePath(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return zuvst_io::SameFile(a, b) || fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

// The report is an output like the others: never a file the batch reads or writes.
std::string ReportClash(const BatchOptions& o, const std::vector<PlannedFile>& plan)
{
    const std::pair<const std::string*, const char*> named[] = {
        {&o.render.plugin, "the plug-in"}, {&o.render.sidechain, "the sidechain"}, {&o.render.midi, "the MIDI file"},
        {&o.render.load, "the preset"},    {&o.render.save, "the preset to save"}, {&o.outputDir, "the output folder"}};
    for (const auto& [file, what] : named)
        if (!file->empty() && SamePath(o.report, *file)) return std::string(what) + " (" + *file + ")";
    for (const PlannedFile& p : plan) {
        for (const std::string* read : {&p.input, &p.midi, &p.preset})
            if (!read->empty() && SamePath(o.report, *read)) return "an input (" + *read + ")";
        if (SamePath(o.report, p.output)) return "an output (" + p.output + ")";
    }
    return {};
}

} // namespace

BatchResult RunBatch(const BatchOptions& o, const std::function<void(const BatchProgress&)>& progress,
                     const std::atomic<bool>* cancel)
{
    BatchResult result;
    try {
        std::error_code ec;
        if (o.outputDir.empty()) {
            result.error = "no output folder was given";
            return result;
        }
        const bool saves = !o.render.save.empty() ||
                           std::any_of(o.render.then.begin(), o.render.then.end(),
                                       [](const RenderOptions& l) { return !l.save.empty(); });
        if (saves && o.inputs.size() + o.listed.size() > 1) {
            result.error = "--save takes one input, not several";
            return result;
        }
        // A missing output folder is made; one that cannot be written stops the batch before it starts.
        std::error_code made;
        fs::create_directories(o.outputDir, made);
        if (!fs::is_directory(o.outputDir, ec)) {
            result.error = "the output folder " + o.outputDir + " cannot be made" +
                           (made ? " (" + made.message() + ")" : std::string(" (it is not a folder)"));
            return result;
        }
        if (::access(o.outputDir.c_str(), W_OK | X_OK) != 0) {
            result.error = "the output folder " + o.outputDir + " cannot be written (" + std::strerror(errno) + ")";
            return result;
        }
        std::vector<PlannedFile> plan;
        if (o.presets.empty()) {
            plan = PlanBatch(o.inputs, o.outputDir, o.render.format, o.listed, o.midiFolders);
        } else {
            std::vector<std::string> inputs = o.inputs; // a listed one is named by the preset all the same
            inputs.insert(inputs.end(), o.listed.begin(), o.listed.end());
            plan = PlanPresets(o.presets, inputs, o.outputDir, o.render.format, &result.error);
            if (!result.error.empty()) return result;
        }
        if (saves && plan.size() > 1) {
            result.error = "--save takes one input, not several";
            return result;
        }
        zuvst_io::OutputFile report;
        if (!o.report.empty()) {
            const std::string clash = ReportClash(o, plan);
            if (!clash.empty()) {
                result.error = "the report " + o.report + " is " + clash + ", which it would destroy";
                return result;
            }
            std::string why;
            if (!report.Open(o.report, &why)) {
                result.error = "cannot write the report " + o.report + " (" + why + ")";
                return result;
            }
        }
        result.files.resize(plan.size());
        std::mutex lock; // the results, the progress
        std::atomic<size_t> next {0};
        std::atomic<bool> stop {false};
        BatchProgress state;
        state.total = int64_t(plan.size());
        const auto started = std::chrono::steady_clock::now();
        double processedSeconds = 0;

        auto finish = [&](size_t index, FileResult&& file) {
            std::lock_guard<std::mutex> g(lock);
            result.files[index] = std::move(file);
            const FileResult& f = result.files[index];
            if (f.outcome == Outcome::Ok) {
                ++result.ok;
                processedSeconds += f.audioSeconds;
            } else if (f.outcome == Outcome::Skipped) {
                ++result.skipped;
            } else if (f.outcome != Outcome::Cancelled) {
                ++result.failed;
            }
            state.done = result.ok + result.failed + result.skipped;
            state.failed = result.failed;
            state.skipped = result.skipped;
            state.audioSeconds = processedSeconds;
            state.elapsed = Seconds(started);
            state.etaSeconds = state.done > 0 ? state.elapsed / double(state.done) * double(state.total - state.done)
                                              : -1;
            state.last = &f;
            if (progress) progress(state);
        };
        const auto stopWith = [&](const std::string& why) {
            std::lock_guard<std::mutex> g(lock);
            if (!stop.exchange(true)) result.stopped = why;
        };

        // A chain's plug-ins each in a server of their own: a worker's servers, one per link.
        const size_t links = 1 + o.render.then.size();
        const auto pluginOf = [&](size_t k) { return k == 0 ? o.render.plugin : o.render.then[k - 1].plugin; };
        using Servers = std::vector<WorkerServer>;
        const auto ensure = [&](Servers* servers, std::vector<IZuVstEffectFactory*>* factories,
                                std::vector<uint32_t>* pids) {
            factories->clear();
            pids->clear();
            for (size_t k = 0; k < servers->size(); ++k) {
                if (const HRESULT hr = (*servers)[k].Ensure(pluginOf(k)); FAILED(hr)) return hr;
                factories->push_back((*servers)[k].factory);
                pids->push_back((*servers)[k].pid);
            }
            return S_OK;
        };
        const auto dropAll = [](Servers* servers, bool end) {
            for (WorkerServer& server : *servers) server.Drop(end);
        };

        auto work = [&](Servers servers) {
            std::error_code ec; // each worker's own
            CallWatch watch(o.render.timeoutMs, cancel);
            for (;;) {
                if (stop || (cancel && cancel->load())) break;
                const size_t index = next.fetch_add(1);
                if (index >= plan.size()) break;
                const PlannedFile& item = plan[index];
                FileResult file;
                file.input = JobName(item);
                file.output = item.output;
                const auto began = std::chrono::steady_clock::now();
                if (!item.error.empty()) {
                    file.reason = file.input + ": " + item.error;
                    finish(index, std::move(file));
                    continue;
                }
                if (o.skipExisting && fs::exists(item.output, ec)) {
                    file.outcome = Outcome::Skipped;
                    file.reason = "the output exists";
                    finish(index, std::move(file));
                    continue;
                }
                // The mirrored tree's folders are made as needed; one that cannot be made stops the batch.
                const fs::path parent = fs::path(item.output).parent_path();
                if (!parent.empty() && !fs::is_directory(parent, ec) && !fs::create_directories(parent, ec) &&
                    !fs::is_directory(parent, ec)) {
                    stopWith("the output folder " + parent.string() + " cannot be made (" + ec.message() +
                             "); the batch stopped");
                    break;
                }
                // A job's own MIDI file or preset.
                RenderOptions options = o.render;
                if (!item.midi.empty()) options.midi = item.midi;
                if (!item.preset.empty()) {
                    options.load = item.preset;
                    options.bank = IsBankName(item.preset);
                }
                RenderResult r;
                std::vector<IZuVstEffectFactory*> factories;
                std::vector<uint32_t> pids;
                for (int32_t attempt = 0; attempt <= std::max(o.retries, 0); ++attempt) {
                    file.attempts = attempt + 1;
                    const auto t0 = std::chrono::steady_clock::now();
                    const HRESULT hr = ensure(&servers, &factories, &pids);
                    if (FAILED(hr)) {
                        r = RenderResult {};
                        r.status = hr;
                        r.message = "starting a server failed: " + StatusWords(hr) + " " + StatusText(hr);
                        break;
                    }
                    watch.SetServer(pids[0]);
                    r = RenderFileWatched(factories, pids, &watch, options, item.input, item.output, {}, cancel);
                    file.seconds = Seconds(t0);
                    if (r.outcome == Outcome::Crashed || r.outcome == Outcome::Timeout) {
                        // A server is gone or hung: the chain's servers are ended for sure, and the next
                        // attempt gets fresh ones.
                        dropAll(&servers, true);
                        continue;
                    }
                    break;
                }
                if (r.outcome == Outcome::Cancelled || (cancel && cancel->load())) {
                    file.outcome = Outcome::Cancelled;
                    dropAll(&servers, true);
                    finish(index, std::move(file));
                    break;
                }
                file.outcome = r.outcome;
                file.audioSeconds = r.audioSeconds;
                file.reason = r.outcome == Outcome::Ok ? std::string() : r.message;
                for (size_t w = 0; r.outcome == Outcome::Ok && w < r.warnings.size(); ++w)
                    file.reason += (w ? "; " : "") + r.warnings[w];
                if (file.seconds == 0) file.seconds = Seconds(began);
                if (r.outcome == Outcome::DiskFull) stopWith("the disk is full: " + r.message + "; the batch stopped");
                finish(index, std::move(file));
            }
            // Cancelled: the servers go at once; otherwise they end by themselves once released.
            dropAll(&servers, cancel && cancel->load());
        };

        // The plug-ins are loaded once before any file: one that cannot be loaded (or hangs loading) stops the
        // batch with one line, not a failure and its retries for every file. The first worker keeps its servers.
        Servers first(links);
        for (WorkerServer& server : first) server.inProcess = o.inProcess;
        if (!plan.empty()) {
            CallWatch watch(o.render.timeoutMs, cancel);
            RenderResult r;
            r.outcome = Outcome::Ok;
            for (size_t k = 0; k < links && r.outcome == Outcome::Ok; ++k) {
                r.outcome = Outcome::Failed;
                const HRESULT hr = first[k].Ensure(pluginOf(k));
                if (FAILED(hr)) {
                    r.message = "starting a server failed: " + StatusWords(hr) + " " + StatusText(hr);
                } else {
                    watch.SetServer(first[k].pid);
                    if (IZuVstEffect* effect = LoadWatched(first[k].factory, &watch, LinkOptions(o.render, k), cancel,
                                                           &r)) {
                        Watched(&watch, [&] { return effect->Release(); });
                        r.outcome = Outcome::Ok;
                    }
                }
            }
            if (r.outcome != Outcome::Ok) {
                dropAll(&first, true);
                if (!(cancel && cancel->load())) stopWith(r.message + "; no file was processed");
            }
        }

        const int32_t jobs = o.inProcess
                                 ? 1
                                 : std::max(1, std::min<int32_t>(o.jobs, int32_t(std::max<size_t>(plan.size(), 1))));
        std::vector<std::thread> workers;
        for (int32_t i = 1; i < jobs; ++i) {
            Servers servers(links);
            for (WorkerServer& server : servers) server.inProcess = o.inProcess;
            workers.emplace_back(work, servers);
        }
        work(first);
        for (auto& w : workers) w.join();
        result.cancelled = cancel && cancel->load();
        // The report lists every input in order: done, failed, cancelled or not started. It is written whole.
        if (!o.report.empty()) {
            std::string text;
            for (size_t i = 0; i < plan.size(); ++i) {
                const FileResult& f = result.files[i];
                const nlohmann::ordered_json rest = {
                    {"result", f.input.empty() ? "not started" : OutcomeName(f.outcome)},
                    {"reason", f.reason},
                    {"seconds", f.seconds},
                    {"attempts", f.attempts}};
                text += "{\"input\":" + PathJson(JobName(plan[i])) + ",\"output\":" + PathJson(plan[i].output) + "," +
                        rest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).substr(1) + "\n";
            }
            std::string why;
            if (!report.Write(text, &why) || !report.Commit(&why)) {
                report.Abandon();
                result.reportError = "writing the report " + o.report + " failed: " + why;
            }
        }
        // Files never started (a stop or a cancel) keep no entry in the counts.
        result.files.erase(std::remove_if(result.files.begin(), result.files.end(),
                                          [](const FileResult& f) { return f.input.empty(); }),
                           result.files.end());
        result.notStarted = int64_t(plan.size() - result.files.size());
    } catch (const std::exception& e) {
        result.error = std::string("the batch failed: ") + e.what();
    }
    return result;
}

} // namespace zuvst::engine
