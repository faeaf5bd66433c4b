// Many inputs through one plug-in: workers with servers of their own take files from a queue; a lost or
// hung server is replaced and its file retried; a full disk stops the batch.
#include <zuvst/launcher.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "render.h"
#include "sound_file.h"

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

// The regular files under a folder that pass a test, sorted.
std::vector<fs::path> FilesUnder(const std::string& folder, bool (*take)(const fs::path&))
{
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && take(it->path())) found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

bool IsMidiPath(const fs::path& p) { return IsMidiFileName(p.string()) && !IsLeftoverTemporary(p.filename().string()); }

// No two jobs write one output.
void RefuseSharedOutputs(std::vector<PlannedFile>* plan)
{
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < plan->size(); ++i) {
        PlannedFile& p = (*plan)[i];
        const std::string key = fs::path(p.output).lexically_normal().string();
        auto [it, fresh] = seen.emplace(key, i);
        if (!fresh && p.error.empty()) {
            const PlannedFile& first = (*plan)[it->second];
            const std::string& named = !first.preset.empty() ? first.preset
                                       : !first.midi.empty() ? first.midi
                                                             : first.input;
            p.error = "another input (" + named + ") writes the same output " + p.output;
        }
    }
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

std::vector<PlannedFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
                                   const std::string& format, bool midiFolders)
{
    std::vector<PlannedFile> plan;
    const fs::path dir(outputDir);
    // A MIDI file is rendered alone, named after itself.
    const auto planned = [&](const fs::path& f, const fs::path& relative) {
        PlannedFile p;
        if (IsMidiFileName(f.string())) {
            p.midi = f.string();
            p.output = (dir / Rendered(relative, format)).string();
        } else {
            p.input = f.string();
            p.output = (dir / WithFormat(relative, format)).string();
        }
        return p;
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            // A folder is taken whole; its tree is mirrored under the output folder.
            for (const fs::path& f : FilesUnder(input, midiFolders ? IsMidiPath : IsAudioName))
                plan.push_back(planned(f, f.lexically_relative(input)));
        } else {
            PlannedFile p = planned(input, fs::path(input).filename());
            if (!fs::exists(input, ec)) p.error = "file not found";
            plan.push_back(p);
        }
    }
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

bool ReadInputList(const std::string& file, std::vector<std::string>* inputs, std::string* error)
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
    while (std::getline(*in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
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

    HRESULT Ensure()
    {
        if (factory) return S_OK;
        if (inProcess) return CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory));
        return StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), u"zuvst", u"batch",
                                  &pid);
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

} // namespace

BatchResult RunBatch(const BatchOptions& o, const std::function<void(const BatchProgress&)>& progress,
                     const std::atomic<bool>* cancel)
{
    BatchResult result;
    try {
        std::error_code ec;
        if (o.outputDir.empty() || !fs::is_directory(o.outputDir, ec)) {
            result.error = "the output folder " + o.outputDir + " does not exist";
            return result;
        }
        if (!o.render.save.empty() && o.inputs.size() > 1) {
            result.error = "--save takes one input, not several";
            return result;
        }
        std::vector<PlannedFile> plan;
        if (o.presets.empty()) {
            plan = PlanBatch(o.inputs, o.outputDir, o.render.format, o.midiFolders);
        } else {
            plan = PlanPresets(o.presets, o.inputs, o.outputDir, o.render.format, &result.error);
            if (!result.error.empty()) return result;
        }
        if (!o.render.save.empty() && plan.size() > 1) {
            result.error = "--save takes one input, not several";
            return result;
        }
        std::ofstream report;
        if (!o.report.empty()) {
            report.open(o.report, std::ios::out | std::ios::trunc);
            if (!report) {
                result.error = "cannot write the report " + o.report;
                return result;
            }
        }
        result.files.resize(plan.size());
        std::mutex lock; // the results, the report, the progress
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
            if (report.is_open() && f.outcome != Outcome::Cancelled) {
                nlohmann::json line = {{"input", f.input},   {"output", f.output},   {"result", OutcomeName(f.outcome)},
                                       {"reason", f.reason}, {"seconds", f.seconds}, {"attempts", f.attempts}};
                report << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
                report.flush();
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

        auto work = [&] {
            std::error_code ec; // each worker's own
            WorkerServer server;
            server.inProcess = o.inProcess;
            CallWatch watch(o.render.timeoutMs, cancel);
            for (;;) {
                if (stop || (cancel && cancel->load())) break;
                const size_t index = next.fetch_add(1);
                if (index >= plan.size()) break;
                const PlannedFile& item = plan[index];
                FileResult file;
                file.input = !item.preset.empty() ? item.preset : !item.midi.empty() ? item.midi : item.input;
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
                // The mirrored tree's folders are made as needed.
                const fs::path parent = fs::path(item.output).parent_path();
                if (!parent.empty() && !fs::is_directory(parent, ec)) fs::create_directories(parent, ec);
                // A job's own MIDI file or preset.
                RenderOptions options = o.render;
                if (!item.midi.empty()) options.midi = item.midi;
                if (!item.preset.empty()) {
                    options.load = item.preset;
                    options.bank = IsBankName(item.preset);
                }
                RenderResult r;
                for (int32_t attempt = 0; attempt <= std::max(o.retries, 0); ++attempt) {
                    file.attempts = attempt + 1;
                    const auto t0 = std::chrono::steady_clock::now();
                    const HRESULT hr = server.Ensure();
                    if (FAILED(hr)) {
                        r = RenderResult {};
                        r.status = hr;
                        r.message = "starting a server failed: " + StatusWords(hr) + " " + StatusText(hr);
                        break;
                    }
                    watch.SetServer(server.pid);
                    r = RenderFileWatched(server.factory, &watch, options, item.input, item.output, {}, cancel);
                    file.seconds = Seconds(t0);
                    if (r.outcome == Outcome::Crashed || r.outcome == Outcome::Timeout) {
                        // The server is gone or hung: end it for sure, and the next attempt gets a fresh one.
                        server.Drop(true);
                        continue;
                    }
                    break;
                }
                if (r.outcome == Outcome::Cancelled || (cancel && cancel->load())) {
                    file.outcome = Outcome::Cancelled;
                    server.Drop(true);
                    finish(index, std::move(file));
                    break;
                }
                file.outcome = r.outcome;
                file.audioSeconds = r.audioSeconds;
                file.reason = r.outcome == Outcome::Ok ? std::string() : r.message;
                if (r.outcome == Outcome::Ok && !r.warnings.empty()) file.reason = r.warnings.front();
                if (file.seconds == 0) file.seconds = Seconds(began);
                if (r.outcome == Outcome::DiskFull) {
                    std::lock_guard<std::mutex> g(lock);
                    if (!stop.exchange(true)) result.stopped = "the disk is full: " + r.message + "; the batch stopped";
                }
                finish(index, std::move(file));
            }
            // Cancelled: the server goes at once; otherwise it ends by itself once released.
            server.Drop(cancel && cancel->load());
        };

        const int32_t jobs = o.inProcess
                                 ? 1
                                 : std::max(1, std::min<int32_t>(o.jobs, int32_t(std::max<size_t>(plan.size(), 1))));
        std::vector<std::thread> workers;
        for (int32_t i = 1; i < jobs; ++i) workers.emplace_back(work);
        work();
        for (auto& w : workers) w.join();
        result.cancelled = cancel && cancel->load();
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
