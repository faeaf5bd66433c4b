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

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

std::vector<PlannedFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
                                   const std::string& format)
{
    std::vector<PlannedFile> plan;
    const fs::path dir(outputDir);
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            // A folder is taken whole; its tree is mirrored under the output folder.
            std::vector<fs::path> found;
            for (auto it = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec) && IsAudioName(it->path())) found.push_back(it->path());
            std::sort(found.begin(), found.end());
            for (const fs::path& f : found)
                plan.push_back(
                    PlannedFile {f.string(), (dir / WithFormat(f.lexically_relative(input), format)).string(), {}});
        } else {
            PlannedFile p {input, (dir / WithFormat(fs::path(input).filename(), format)).string(), {}};
            if (!fs::exists(input, ec)) p.error = "file not found";
            plan.push_back(p);
        }
    }
    // No two inputs write one output.
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < plan.size(); ++i) {
        const std::string key = fs::path(plan[i].output).lexically_normal().string();
        auto [it, fresh] = seen.emplace(key, i);
        if (!fresh && plan[i].error.empty())
            plan[i].error = "another input (" + plan[it->second].input + ") writes the same output " + plan[i].output;
    }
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
        std::vector<PlannedFile> plan = PlanBatch(o.inputs, o.outputDir, o.render.format);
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
                file.input = item.input;
                file.output = item.output;
                const auto began = std::chrono::steady_clock::now();
                if (!item.error.empty()) {
                    file.reason = item.input + ": " + item.error;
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
                    r = RenderFileWatched(server.factory, &watch, o.render, item.input, item.output, {}, cancel);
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
                for (size_t w = 0; r.outcome == Outcome::Ok && w < r.warnings.size(); ++w)
                    file.reason += (w ? "; " : "") + r.warnings[w];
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
