// zuvst process: an audio file through a plug-in into another audio file, with presets and parameters.
#include <sndfile.h>
#include <unistd.h>
#include <zuvst/streams.h>
#include <zuvst/support.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <zuvst/engine.h>

#include <atomic>

#include "cli.h"
#include "zuvst/output_file.h"

namespace zuvst_cli {

namespace {

// Draws a 40-column bar and a percentage on standard error, returning to the line start with a
// carriage return so each call overwrites the last. The static cache lasts for the whole process,
// so a bar is redrawn only when the whole percentage changes. For example, done 250 of total 1000
// gives 25% and 10 filled columns.
void ShowProgress(long long done, long long total)
{
    static int shown = -1; // redrawn only when the percentage moves
    // A total of zero or less shows 100%; the min keeps a done that passes the total at 100.
    const int percent = total > 0 ? int(std::min<long long>(100, done * 100 / total)) : 100;
    if (percent == shown) return;
    shown = percent;
    const int width = 40;
    // Filled columns use the same ratio as the percentage, scaled to the width, so 999 of 1000
    // gives 39 columns, not 40.
    const int filled = total > 0 ? int(std::min<long long>(width, done * width / total)) : width;
    // %.*s prints the first `filled` characters of the 40-character literal and %*s pads the rest
    // with spaces, so the literal must be at least `width` long.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                 total > 0 ? int(std::min<long long>(100, done * 100 / total)) : 100);
}

// The first 20 bytes of a preset file (magic, size, kind, version, fxID); false when it has fewer.
bool PresetHead(const std::string& file, unsigned char (&head)[20])
{
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    const size_t n = std::fread(head, 1, sizeof(head), f);
    std::fclose(f);
    return n == sizeof(head);
}

// The unique ID a preset file names (fxID, big-endian at byte 16), for the words of a mismatch.
std::string PresetOwner(const std::string& file)
{
    unsigned char head[20] = {};
    // An unreadable or short file yields an empty string, so the mismatch message just shows no
    // owner.
    if (!PresetHead(file, head)) return {};
    // Byte 16 is the most significant: bytes 0x41 0x42 0x43 0x44 give 0x41424344.
    const uint32_t id = (uint32_t(head[16]) << 24) | (uint32_t(head[17]) << 16) | (uint32_t(head[18]) << 8) | head[19];
    return IdText(int32_t(id));
}

} // namespace

// Returns 0 when there is nothing to check: no --load, a file under 20 bytes, or no CcnK magic.
// Such files are left for the loader to reject. Otherwise it returns kExitUsage when the kind at
// bytes 8 to 11 disagrees with --bank. Kinds outside the four listed pass.
int CheckPresetKind(const Options& o)
{
    unsigned char head[20] = {};
    if (o.load.empty() || !PresetHead(o.load, head) || std::memcmp(head, "CcnK", 4) != 0) return 0;
    const std::string kind(reinterpret_cast<const char*>(head) + 8, 4);
    const bool bank = kind == "FxBk" || kind == "FBCh", program = kind == "FxCk" || kind == "FPCh";
    if (bank && !o.bank) {
        std::fprintf(stderr, "zuvst %s: --load %s: the file is a bank (%s), not a program: load it with --bank\n",
                     o.verb.c_str(), ShownPath(o.load).c_str(), kind.c_str());
        return kExitUsage;
    }
    if (program && o.bank) {
        std::fprintf(stderr, "zuvst %s: --load %s: the file is a program (%s), not a bank: load it without --bank\n",
                     o.verb.c_str(), ShownPath(o.load).c_str(), kind.c_str());
        return kExitUsage;
    }
    return 0;
}

// Shows an ID as its four bytes, most significant first, quoted when all four are printable ASCII,
// always with the hex. For example, 0x41424344 gives 'ABCD' (0x41424344), while an ID holding a
// zero or high byte shows only the hex.
std::string IdText(int32_t id)
{
    char text[32];
    const uint32_t v = uint32_t(id);
    char chars[5] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v), 0};
    bool printable = true;
    // A byte of 0x80 or more fails this test whether char is signed (negative, under 0x20) or
    // unsigned (at least 0x7F).
    for (int i = 0; i < 4; ++i) printable = printable && chars[i] >= 0x20 && chars[i] < 0x7F;
    if (printable)
        std::snprintf(text, sizeof(text), "'%s' (0x%08X)", chars, v);
    else
        std::snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

// Reads the preset through a file stream into the effect, as a bank or as a program depending on
// --bank. Returns 0 on success or the exit status after printing the error.
int LoadPreset(IZuVstEffect* effect, const Options& o)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateFileStream(WidePath(o.load).c_str(), ZU_FILE_READ, &stream);
    if (FAILED(hr)) return Fail("reading the preset", o.load, hr);
    {
        Limit limit("loading the preset", o.load, CallLimit(o));
        // A bank load is given the program index, with a negative --program (none chosen) taken as
        // 0.
        hr = o.bank ? effect->LoadBank(stream, std::max(o.program, 0)) : effect->LoadProgram(stream);
    }
    stream->Release();
    // A mismatch gets its own message naming both the preset's fxID and this plug-in's unique ID,
    // so the user sees which plug-in the preset belongs to.
    if (hr == ZU_E_PRESETMISMATCH) {
        ZUVSTEFFECTINFO info {};
        effect->GetInfo(&info);
        std::fprintf(
            stderr,
            "zuvst: loading the preset %s failed: %s; the preset is for plug-in %s, this plug-in is %s; status %s\n",
            ShownPath(o.load).c_str(), Words(hr).c_str(), PresetOwner(o.load).c_str(), IdText(info.uniqueID).c_str(),
            Status(hr).c_str());
        return kExitFailed;
    }
    return FAILED(hr) ? Fail("loading the preset", o.load, hr) : 0;
}

// The plug-in first writes into a memory stream, then the bytes are copied into the output file.
// The file is left uncommitted on success: the caller commits it once the render has succeeded. On
// failure the file is abandoned.
int SavePreset(IZuVstEffect* effect, const Options& o, zuvst_io::OutputFile* file)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateMemoryStream(nullptr, 0, &stream);
    if (FAILED(hr)) return Fail("saving the preset", o.save, hr);
    {
        Limit limit("saving the preset", o.save, CallLimit(o));
        hr = o.bank ? effect->SaveBank(stream, nullptr) : effect->SaveProgram(stream, nullptr);
    }
    const void* data = nullptr;
    uint64_t size = 0;
    // The byte pointer comes from the stream, so the stream is released only after the write loop
    // below.
    if (SUCCEEDED(hr)) hr = ZuMemoryStream_GetBytes(stream, &data, &size);
    if (FAILED(hr)) {
        stream->Release();
        return Fail("saving the preset", o.save, hr);
    }
    std::string error;
    bool written = file->Open(o.save, &error);
    // Loops until every byte is written, because write may accept only part of the buffer.
    for (uint64_t done = 0; written && done < size;) {
        const ssize_t n = write(file->Fd(), static_cast<const char*>(data) + done, size_t(size - done));
        // A write interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that reports 0 bytes would loop forever, so it is reported as a full device.
            error = std::strerror(n < 0 ? errno : ENOSPC);
            written = false;
        } else {
            done += uint64_t(n);
        }
    }
    stream->Release();
    if (!written) {
        file->Abandon();
        return FailWhy("writing the preset", o.save, error);
    }
    return 0;
}

namespace {

// Shared with RunBatch, which is given its address; the signal handler sets it to ask the workers
// to stop.
std::atomic<bool> g_cancel {false};

// In a batch the first Ctrl-C stops the workers (each ends its server, no partial output stays); a second
// one leaves at once.
void OnBatchSignal(int signal)
{
    // exchange returns the previous value: the first signal only sets the flag and returns, while
    // a second finds it already set and leaves.
    if (!g_cancel.exchange(true)) return;
    zuvst_io::RemoveTemporaryFiles();
    // Ctrl-C exits with kExitInterrupted; other signals use the shell convention of 128 plus the
    // signal number.
    _exit(signal == SIGINT ? kExitInterrupted : 128 + signal);
}

// In process nothing can be ended: a call past its limit ends the program.
void OnInProcessTimeout(uint32_t limitMs)
{
    // Formats into a local buffer and writes straight to descriptor 2, then leaves with _exit, so
    // no destructor or stdio flush runs.
    char line[160];
    std::snprintf(line, sizeof(line),
                  "zuvst: processing failed: timed out after %u ms (the plug-in did not answer); status %s\n", limitMs,
                  Status(RPC_E_TIMEOUT).c_str());
    [[maybe_unused]] ssize_t n = write(2, line, std::strlen(line));
    zuvst_io::RemoveTemporaryFiles();
    _exit(kExitFailed);
}

// Copies the command-line options into the engine's render options and checks what can be checked
// before any plug-in runs. Returns false after printing a usage message on a bad encoding or
// channel list.
bool RenderOptionsFrom(const Options& o, zuvst::engine::RenderOptions* r)
{
    r->plugin = o.plugin;
    r->uniqueId = o.uniqueId;
    r->block = o.block;
    r->sampleType = o.sampleType;
    r->rate = o.rate;
    r->outRate = o.outRate;
    r->paramTexts = o.params;
    r->program = o.program;
    r->load = o.load;
    r->save = o.save;
    r->bank = o.bank;
    r->tail = o.tail;
    r->tailSeconds = o.tailSeconds;
    r->compensate = !o.noCompensate;
    r->outChannels = o.outChannels;
    r->sidechain = o.sidechain;
    r->format = o.format;
    r->midi = o.midi;
    r->timeoutMs = CallLimit(o);
    r->acceptTruncated = o.acceptTruncated;
    r->encoding.bitrate = o.bitrate;
    r->encoding.quality = o.quality;
    // --dither on gives 1 and off gives 0; any other value gives -1.
    r->encoding.dither = o.dither == "on" ? 1 : o.dither == "off" ? 0 : -1;
    r->channels = o.channels;
    // Each further plug-in of a chain carries only its own plug-in, parameters, program and
    // presets; the audio settings come from the first.
    for (const Options::Link& l : o.then) {
        zuvst::engine::RenderOptions link;
        link.plugin = l.plugin;
        link.uniqueId = l.uniqueId;
        link.paramTexts = l.params;
        link.program = l.program;
        link.load = l.load;
        link.save = l.save;
        link.bank = l.bank;
        r->then.push_back(link);
    }
    // The output path is passed only in the single-file form with IN and OUT, where files[1] is
    // OUT. Otherwise it is empty and only the format and encoding are checked.
    if (const std::string problem = zuvst::engine::EncodingMisfit(
            o.outputDir.empty() && o.files.size() > 1 ? o.files[1] : std::string(), o.format, r->encoding);
        !problem.empty()) {
        std::fprintf(stderr, "zuvst process: %s (zuvst process --help)\n", problem.c_str());
        return false;
    }
    // Parses a comma-separated list of channels numbered from 1 to 4096. For "1,3": item "1" ends
    // at the comma at 1, item "3" ends at the string end (npos clamped to 3), and at becomes 4,
    // which ends the loop. A trailing or doubled comma yields an empty item, which is refused.
    for (size_t at = 0; !o.inChannels.empty() && at <= o.inChannels.size();) {
        const size_t comma = std::min(o.inChannels.find(',', at), o.inChannels.size());
        const std::string item = o.inChannels.substr(at, comma - at);
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || v < 1 || v > 4096) {
            std::fprintf(
                stderr,
                "zuvst process: --in-channels %s: file channels from 1, separated by commas (zuvst process --help)\n",
                o.inChannels.c_str());
            return false;
        }
        r->inChannels.push_back(int32_t(v));
        at = comma + 1;
    }
    return true;
}

// Runs one input file, or MIDI alone, through the plug-in or chain into one output. It first
// refuses outputs that are also inputs and probes the input and MIDI file. It then starts the
// server or servers and either hands a chain to the engine or loads the effect, its preset,
// program and parameters and renders. The preset save happens through the engine's callback.
int SingleFile(const Options& o, const zuvst::engine::RenderOptions& r)
{
    // OUT alone with --midi: the MIDI through an instrument, no audio input.
    const std::string inPath = o.files.size() == 2 ? o.files[0] : std::string();
    const std::string& outPath = o.files.back();
    // An output that is an input would be destroyed as it is read: refused before anything is opened.
    struct Written {
        // Holds references to strings of the options, which outlive this check.
        const std::string& output;
        const char* what;
    };
    std::vector<Written> outputs = {{outPath, "the output"}, {o.save, "the preset to save"}};
    std::vector<const std::string*> inputs = {&inPath, &o.load, &o.plugin, &o.sidechain, &o.midi};
    for (const Options::Link& link : o.then) { // a chain's further plug-ins and presets
        outputs.push_back({link.save, "the preset to save"});
        inputs.insert(inputs.end(), {&link.load, &link.plugin});
    }
    for (const Written& out : outputs) {
        if (out.output.empty()) continue;
        for (const std::string* input : inputs)
            if (!input->empty() && zuvst_io::SameFile(out.output, *input))
                return FailWhy("writing", out.output,
                               std::string(out.what) + " is the same file as " + ShownPath(*input) +
                                   ", which it would destroy");
        // Compared by address, this picks out the save entries; each is then checked against the
        // audio output, which the input loop does not cover.
        if (&out.output != &outPath && zuvst_io::SameFile(out.output, outPath))
            return FailWhy("writing", out.output, "the preset to save is the same file as the audio output");
    }
    struct stat inStat {};
    // A stat failure is not a stream; sf_open below then reports why the path cannot be read.
    const bool stream = inPath == "-" || (stat(inPath.c_str(), &inStat) == 0 && S_ISFIFO(inStat.st_mode));
    if (!inPath.empty() && !stream) {
        // An input that cannot be read is said before the plug-in is loaded (a stream, standard input or a
        // FIFO, is read once, by the engine).
        SF_INFO probe {};
        SNDFILE* in = sf_open(inPath.c_str(), SFM_READ, &probe);
        // libsndfile's sf_strerror with no handle gives the error of the last failed open.
        if (!in) return FailWhy("reading", inPath, sf_strerror(nullptr));
        sf_close(in);
    }
    // The MIDI file is parsed only to report a bad file early; the messages read here are
    // discarded.
    if (!o.midi.empty()) {
        std::vector<zuvst::engine::MidiMessage> messages;
        double seconds = 0;
        std::string why;
        if (!zuvst::engine::ReadMidiFile(o.midi, &messages, &seconds, &why)) return FailWhy("reading", o.midi, why);
    }

    // Owns one factory connection and releases it by the mode it was started in. Copying is
    // deleted so a vector of servers never releases a factory twice.
    struct Server {
        IZuVstEffectFactory* factory = nullptr;
        uint32_t pid = 0;
        bool inProcess = false;
        Server() = default;
        Server(const Server&) = delete;
        Server& operator=(const Server&) = delete;
        ~Server()
        {
            if (!factory) return;
            if (inProcess)
                ReleaseEffectFactory(TRUE, factory);
            else
                ReleasePrivateServer(pid, factory);
        }
        HRESULT Start(const std::string& plugin, bool local)
        {
            inProcess = local;
            if (local) {
                // The timeout handler is set before connecting, because in process a call past its
                // limit cannot be ended and must end the program.
                zuvst::engine::SetInProcessTimeoutHandler(OnInProcessTimeout);
                return ConnectEffectFactory(TRUE, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), u"zuvst",
                                            u"zuvst command-line host", nullptr);
            }
            // A server of this run's own, which the time limits and Ctrl-C end by its process id.
            return StartPrivateServerFor(WidePath(plugin).c_str(), IID_IZuVstEffectFactory,
                                         reinterpret_cast<void**>(&factory), u"zuvst", u"zuvst command-line host",
                                         &pid);
        }
    };
    bool windows = false;
    if (const int refused = CheckWhereItRuns(o, &windows)) return refused;
    // Progress 1 forces the bar, -1 draws it only when standard error is a terminal, and any other
    // value turns it off.
    const bool progress = o.progress == 1 || (o.progress == -1 && isatty(2));
    const auto report = [&](const zuvst::engine::RenderResult& result) {
        // Ends the progress bar's line before any message.
        if (progress) std::fputc('\n', stderr);
        if (result.outcome != zuvst::engine::Outcome::Ok) {
            std::fprintf(stderr, "zuvst: %s\n", result.message.c_str());
            return kExitFailed;
        }
        for (const std::string& w : result.warnings) std::fprintf(stderr, "zuvst: warning: %s\n", w.c_str());
        // Audio on standard output is all that goes there.
        std::fprintf(outPath == "-" ? stderr : stdout, "%s (%s)\n", result.summary.c_str(),
                     o.inProcess ? "in this process" : "in a server process");
        return kExitDone;
    };
    const zuvst::engine::RenderProgress shown = progress
                                                    ? zuvst::engine::RenderProgress([](int64_t done, int64_t total) {
                                                          ShowProgress(done, total);
                                                      })
                                                    : zuvst::engine::RenderProgress();
    HRESULT hr;
    if (!o.then.empty() || !o.channels.empty()) {
        // A chain, or a policy that may run several instances: the engine loads and sets up every plug-in,
        // each in a server of its own (in process: one factory for all).
        std::vector<Server> servers(o.inProcess ? 1 : 1 + o.then.size());
        // Parallel to servers: the pid is 0 for an in-process server.
        std::vector<IZuVstEffectFactory*> factories;
        std::vector<uint32_t> pids;
        for (size_t k = 0; k < servers.size(); ++k) {
            const std::string& plugin = k == 0 ? o.plugin : o.then[k - 1].plugin;
            if (FAILED(hr = servers[k].Start(plugin, o.inProcess))) return Fail("starting the server for", plugin, hr);
            factories.push_back(servers[k].factory);
            pids.push_back(servers[k].pid);
        }
        SetServer(pids[0], o.inProcess);
        // The report runs inside the return statement, before the servers' destructors release the
        // factories.
        return report(zuvst::engine::RenderChainFile(factories, pids, r, inPath, outPath, shown));
    }
    Server server;
    hr = server.Start(o.plugin, o.inProcess);
    SetServer(server.pid, o.inProcess);
    if (FAILED(hr)) return Fail("starting the server for", o.plugin, hr);

    int status = kExitDone;
    // On failure LoadEffect leaves the exit status in status and returns null.
    IZuVstEffect* effect = LoadEffect(server.factory, o, &status);
    if (!effect) return status;
    // Declared after the server, so the effect is released before the server's factory on every
    // return below, under a time limit.
    struct Releaser {
        IZuVstEffect* effect;
        const Options& o;
        ~Releaser()
        {
            Limit limit("releasing", o.plugin, CallLimit(o));
            effect->Release();
        }
    } release {effect, o};
    if (!o.load.empty())
        if (const int failed = LoadPreset(effect, o)) return failed;
    // A bank loaded with --load was already given the program index, so the program is set only
    // otherwise.
    if (o.program >= 0 && !(o.bank && !o.load.empty())) {
        Limit limit("choosing the program of", o.plugin, CallLimit(o));
        if (FAILED(hr = effect->SetProgram(o.program))) return Fail("choosing the program of", o.plugin, hr);
    }
    // Parameters come last, so they override both the preset and the program.
    if (const int failed = ApplyParams(effect, o)) return failed;

    zuvst_io::OutputFile preset;
    int presetFailed = 0;
    const zuvst::engine::RenderResult result = zuvst::engine::RenderEffectFile(
        effect, server.pid, r, inPath, outPath, shown, nullptr, [&](std::string* error) {
            // Called by the engine; without --save it lets the render go on.
            if (o.save.empty()) return true;
            presetFailed = SavePreset(effect, o, &preset);
            // SavePreset has printed its own error; the engine gets only a short reason.
            if (presetFailed) *error = "the preset could not be saved";
            return presetFailed == 0;
        });
    if (presetFailed) {
        if (progress) std::fputc('\n', stderr);
        return presetFailed; // said already
    }
    std::string error;
    // The preset file is committed only when the render succeeded.
    if (result.outcome == zuvst::engine::Outcome::Ok && !o.save.empty() && !preset.Commit(&error)) {
        if (progress) std::fputc('\n', stderr);
        return FailWhy("writing the preset", o.save, error);
    }
    return report(result);
}

// Rounds to the nearest second and shows minutes:seconds. For example, 125.4 gives "2:05", and
// 3725 gives "62:05", since hours are not split out.
std::string Clock(double seconds)
{
    char t[32];
    const long s = std::lround(seconds);
    std::snprintf(t, sizeof(t), "%ld:%02ld", s / 60, s % 60);
    return t;
}

int Batch(const Options& o, const zuvst::engine::RenderOptions& r)
{
    bool windows = false;
    if (const int refused = CheckWhereItRuns(o, &windows)) return refused;
    zuvst::engine::BatchOptions b;
    b.render = r;
    b.inputs = o.files;
    std::string error;
    // With -0 the list is split at NUL bytes, otherwise at newlines.
    if (!o.inputsFrom.empty() &&
        !zuvst::engine::ReadInputList(o.inputsFrom, &b.listed, &error, o.nullSeparated ? '\0' : '\n'))
        return FailWhy("reading the list of inputs", o.inputsFrom, error);
    if (!o.report.empty() && !o.inputsFrom.empty() && zuvst_io::SameFile(o.report, o.inputsFrom))
        return FailWhy("writing the report", o.report, "it is the list of inputs, which it would destroy");
    if (b.inputs.empty() && b.listed.empty() && o.midi.empty()) { // --midi alone is an input too
        std::fprintf(stderr, "zuvst process: no input given (zuvst process --help)\n");
        return kExitUsage;
    }
    if (!o.presets.empty()) {
        if (!o.load.empty()) {
            std::fprintf(stderr, "zuvst process: --presets loads each preset of the folder: leave out --load "
                                 "(zuvst process --help)\n");
            return kExitUsage;
        }
        b.presets = o.presets;
        // A MIDI file as the one input (given or listed): rendered alone.
        std::vector<std::string>& one = b.inputs.empty() ? b.listed : b.inputs;
        if (o.midi.empty() && b.inputs.size() + b.listed.size() == 1 && zuvst::engine::IsMidiFileName(one[0])) {
            b.render.midi = one[0];
            one.clear();
        }
    } else if (!o.midi.empty()) {
        // MIDI files or folders of them among the inputs, given or listed (or none but --midi's): each is
        // rendered alone.
        // Otherwise the audio inputs each play --midi's file.
        const auto isMidi = [](const std::string& f) {
            return zuvst::engine::IsMidiFileName(f) || zuvst::engine::IsMidiFolder(f);
        };
        // MIDI jobs also when --midi is the only input.
        const bool midiJobs = (b.inputs.empty() && b.listed.empty()) ||
                              std::any_of(b.inputs.begin(), b.inputs.end(), isMidi) ||
                              std::any_of(b.listed.begin(), b.listed.end(), isMidi);
        if (midiJobs) {
            // --midi's own file becomes the first job, and the shared MIDI is cleared so no audio
            // input plays it.
            b.inputs.insert(b.inputs.begin(), o.midi);
            b.render.midi.clear();
            b.midiFolders = true;
            std::vector<std::string> all = b.inputs;
            all.insert(all.end(), b.listed.begin(), b.listed.end());
            for (const std::string& f : all)
                if (!isMidi(f) && !std::filesystem::is_directory(f)) {
                    std::fprintf(stderr,
                                 "zuvst process: %s: with MIDI files as inputs every input is MIDI (.mid, .midi, "
                                 ".smf, .kar) or a folder of them; to play one MIDI file with audio inputs, give "
                                 "--midi once with the audio files (zuvst process --help)\n",
                                 ShownPath(f).c_str());
                    return kExitUsage;
                }
        }
    }
    b.outputDir = o.outputDir;
    // Two jobs when --jobs is not given.
    b.jobs = o.jobsGiven ? o.jobs : 2;
    b.retries = o.retries;
    b.skipExisting = o.skipExisting;
    b.inProcess = o.inProcess;
    b.report = o.report;
    if (o.inProcess) zuvst::engine::SetInProcessTimeoutHandler(OnInProcessTimeout);

    // These handlers are installed only for the batch; the single-file form keeps the default
    // handling.
    struct sigaction action {};
    action.sa_handler = OnBatchSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

    const bool progress = o.progress == 1 || (o.progress == -1 && isatty(2));
    bool drawn = false;
    const zuvst::engine::BatchResult result = zuvst::engine::RunBatch(
        b,
        [&](const zuvst::engine::BatchProgress& p) {
            // The file just finished, or null when no file has finished.
            const zuvst::engine::FileResult* f = p.last;
            const bool bad = f && f->outcome != zuvst::engine::Outcome::Ok &&
                             f->outcome != zuvst::engine::Outcome::Skipped &&
                             f->outcome != zuvst::engine::Outcome::Cancelled;
            // Erases the drawn progress line so a message starts on a clean line.
            if (drawn && (bad || (f && !f->reason.empty()))) std::fputs("\r\033[K", stderr);
            if (bad)
                std::fprintf(stderr, "zuvst: %s (%s)\n", f->reason.c_str(), zuvst::engine::OutcomeName(f->outcome));
            else if (f && f->outcome == zuvst::engine::Outcome::Ok && !f->reason.empty())
                std::fprintf(stderr, "zuvst: warning: %s\n", f->reason.c_str());
            if (!progress) return;
            // The rate is audio seconds rendered per wall-clock second. A negative ETA shows as
            // "?".
            std::fprintf(stderr, "\r%lld/%lld files, %lld failed, %.1f audio s/s, ETA %s\033[K", (long long)p.done,
                         (long long)p.total, (long long)p.failed, p.elapsed > 0 ? p.audioSeconds / p.elapsed : 0.0,
                         p.etaSeconds >= 0 ? Clock(p.etaSeconds).c_str() : "?");
            drawn = true;
        },
        &g_cancel);
    // Leaves the last progress line in place and moves past it.
    if (drawn) std::fputc('\n', stderr);
    if (!result.error.empty()) {
        std::fprintf(stderr, "zuvst process: %s\n", result.error.c_str());
        // An engine error naming --save is a usage error.
        return result.error.find("--save") != std::string::npos ? kExitUsage : kExitFailed;
    }
    if (!result.stopped.empty()) std::fprintf(stderr, "zuvst: %s\n", result.stopped.c_str());
    if (!result.reportError.empty()) std::fprintf(stderr, "zuvst: %s\n", result.reportError.c_str());
    // The total counts only finished files; files never started are added as a separate count. The
    // temporary string lives until printf returns.
    std::printf("%lld file(s): %lld ok, %lld failed, %lld skipped%s%s\n",
                (long long)(result.ok + result.failed + result.skipped), (long long)result.ok, (long long)result.failed,
                (long long)result.skipped,
                result.notStarted ? (", " + std::to_string(result.notStarted) + " not started").c_str() : "",
                result.cancelled ? "; interrupted" : "");
    if (result.cancelled) return kExitInterrupted;
    // Failed files, a stop or a failed report each make the run fail.
    return result.failed || !result.stopped.empty() || !result.reportError.empty() ? kExitFailed : kExitDone;
}

} // namespace

// Builds the render options first, then picks the form: without -o DIR it is the single-file form,
// where batch-only flags are refused and IN OUT, or OUT alone with --midi, are required. With -o
// DIR it is the batch form, where standard output is refused as an input.
int ProcessMain(const Options& o)
{
    zuvst::engine::RenderOptions r;
    if (!RenderOptionsFrom(o, &r)) return kExitUsage;
    if (o.outputDir.empty()) {
        // Only the first batch-only flag found, in this order, is named.
        const char* batchOnly = !o.inputsFrom.empty() ? "--inputs-from"
                                : !o.presets.empty()  ? "--presets"
                                : o.nullSeparated     ? "-0"
                                : o.skipExisting      ? "--skip-existing"
                                : !o.report.empty()   ? "--report"
                                : o.jobsGiven         ? "--jobs"
                                                      : nullptr;
        if (batchOnly) {
            std::fprintf(stderr, "zuvst process: %s belongs to the batch form, with -o DIR (zuvst process --help)\n",
                         batchOnly);
            return kExitUsage;
        }
        if (o.files.size() != 2 && !(o.files.size() == 1 && !o.midi.empty())) {
            std::fprintf(stderr, "zuvst process: without -o DIR, process takes IN and OUT (OUT alone with --midi) "
                                 "(zuvst process --help)\n");
            return kExitUsage;
        }
        return SingleFile(o, r);
    }
    for (const std::string& f : o.files)
        if (f == "-") {
            std::fprintf(stderr,
                         "zuvst process: - (standard output) takes one input, without -o (zuvst process --help)\n");
            return kExitUsage;
        }
    return Batch(o, r);
}

} // namespace zuvst_cli
