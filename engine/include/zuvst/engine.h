// The processing engine the command line and the Python package share: audio files through a plug-in,
// one file or a batch over workers with servers of their own, and the plug-in scan with its cache.
// Plain structs in and out; no exception leaves these routines.
#ifndef ZUVST_ENGINE_H
#define ZUVST_ENGINE_H

#include <zuvst/interfaces.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zuvst::engine {

// One MIDI message at its time: a channel or system message of 1 to 3 bytes, or a SysEx message (F0 ... F7).
struct MidiMessage {
    double seconds = 0;
    std::vector<uint8_t> bytes;
};

// A standard MIDI file (type 0 or 1; libsmf refuses type 2) through libsmf: its messages in time order with
// tempo changes applied (meta events left out) and its length in seconds. False with *error in words for a file that cannot be
// read, is not MIDI, is cut short or is damaged (anything libsmf warns of refuses the file).
bool ReadMidiFile(const std::string& path, std::vector<MidiMessage>* messages, double* seconds, std::string* error);
// True for a name that ends in .mid, .midi, .smf or .kar (any case).
bool IsMidiFileName(const std::string& path);
// True for a folder that holds MIDI files (at any depth) and no audio file the batch would take: the batch's
// `--midi A.mid FOLDER` then renders the folder's MIDI files rather than playing A.mid with its audio.
bool IsMidiFolder(const std::string& path);

// How a lossy output is encoded and an integer one of 16 or 8 bits dithered (--bitrate, --quality, --dither).
struct Encoding {
    int32_t bitrate = 0; // kb/s over all channels (MP3, Opus); 0: the format's default
    double quality = -1; // 0 to 10, 10 the best (MP3 as VBR, Ogg Vorbis, Opus); -1: none given
    int32_t dither = -1; // 1 on, 0 off, -1 when the output has fewer bits than the input
};

// Words when an encoding does not suit the format of an output path (or of format when given): a bitrate
// for a WAV, both a bitrate and a quality; "" when it does, or when neither names a format.
std::string EncodingMisfit(const std::string& output, const std::string& format, const Encoding& encoding);

// How one plug-in is run over one input. Paths are bytes (UTF-8 or not).
struct RenderOptions {
    std::string plugin;
    int32_t uniqueId = 0;                          // a shell's sub-plug-in
    int32_t block = 1024;                          // frames per block
    int32_t sampleType = 0;                        // host sample type; 0 follows the output's sample format
    double rate = 0;                               // the plug-in runs at this rate (input resampled); 0: the input's
    double outRate = 0;                            // the output's rate; 0: the input's
    std::vector<std::pair<int32_t, float>> params; // index, value 0..1
    std::vector<std::string> paramTexts;           // "INDEX=VALUE" or "NAME=VALUE", checked once the plug-in is loaded
    int32_t program = -1;
    std::string load, save; // preset files (save is refused in a batch of several inputs)
    bool bank = false;
    bool tail = false;               // go on for the plug-in's tail
    double tailSeconds = -1;         // the tail when the plug-in reports none (>= 0 implies tail)
    bool compensate = true;          // remove the plug-in's initial delay
    int32_t outChannels = 0;         // 0: the input file's channel count
    std::vector<int32_t> inChannels; // file channel (1-based) for each main input; empty: by rule
    std::string sidechain;           // a file for the inputs beyond the main ones
    std::string format;              // wav, aiff, flac, ogg, opus, mp3, caf, au, w64, rf64; "" from the name
    uint32_t timeoutMs = 10000;      // each call into the plug-in (load, control call, block)
    bool acceptTruncated = false;    // an input cut short is processed as far as it goes, with a warning
    Encoding encoding;               // of the output
    bool pythonWords = false;        // words name the Python package's arguments (in_channels=) instead of options
    // MIDI: a standard MIDI file, or the caller's messages (not both), sent with the blocks at their frames
    // (IZuVstEffect2::ProcessEvents). Without audio input (input "", or Audio of no channels) the plug-in's
    // inputs get silence, the output has its outputs (or outChannels) at rate (default 48000 Hz) and lasts
    // the MIDI plus tailSeconds (default 2), or seconds when that is given.
    std::string midi;
    std::vector<MidiMessage> midiMessages;
    double seconds = -1;
    // A chain: the plug-ins after this one, each run on the one before's output in the same pass. Of each,
    // only the plug-in's own fields are read (plugin, uniqueId, params, paramTexts, program, load, save,
    // bank); the rest are this one's. Delays add up and are removed once at the end, tails add up, and each
    // link's output channels feed the next link by the rules a file's channels follow.
    std::vector<RenderOptions> then;
    // How a file whose channels the plug-in does not take is processed, each link on its own: "" by the
    // rules (more channels than main inputs is refused); "each" one instance per channel; "pairs" one per
    // pair of channels (an odd last channel alone, as a mono file); "mix" down to the plug-in's main inputs
    // and back (see ChannelPolicyHelp); "auto" the rules when they keep the channel count, else each for a
    // one-input plug-in, pairs for a two-input one, mix otherwise.
    std::string channels;
};

// The words of the channel policies (the command line's --help and the Python docs).
extern const char kChannelPolicyHelp[];

// What a plug-in may make the host spend: a larger initial delay is refused while it is compensated (the
// frames of silence fed after the input), and a longer reported tail is cut to this, each said in words.
constexpr int32_t kMaxInitialDelay = 1 << 20;    // frames at the plug-in's rate (21.8 s at 48 kHz)
constexpr double kMaxReportedTailSeconds = 60.0; // at the plug-in's rate; --tail-seconds is the caller's own

enum class Outcome { Ok, Failed, Crashed, Timeout, Skipped, Cancelled, DiskFull };
const char* OutcomeName(Outcome outcome); // "ok", "failed", "crashed", "timeout", "skipped", "cancelled", "disk full"

struct RenderResult {
    Outcome outcome = Outcome::Failed;
    HRESULT status = 0;
    std::string message;               // one line for a failure: "DOING FILE failed: WHY[; status 0x...]"
    std::string doing, file, why;      // its parts
    std::string summary;               // one line for a success, every channel choice included
    std::vector<std::string> warnings; // e.g. outputs dropped that carried signal
    int64_t inputFrames = 0;
    int64_t outputFrames = 0;
    double audioSeconds = 0; // of the input
    int32_t delay = 0;       // the plug-in's initial delay (frames at its rate); a chain's: the sum
    int32_t link = -1;       // a chain's link (0 the first) whose plug-in failed; -1 none, or not a plug-in's doing
};

// Frames done of total (at the plug-in's rate); called between blocks.
using RenderProgress = std::function<void(int64_t done, int64_t total)>;

// One input through a fresh effect of factory into output ("-": standard output). The output is written
// beside its target and renamed into place only when all went well; a failure or a cancel leaves the
// target untouched. serverPid is the private server the factory lives in (StartPrivateServer): a call past
// options.timeoutMs, or one under way when cancel is set, ends that server; 0 for a factory in this
// process or a shared server (nothing is ended then). cancel may be null.
RenderResult RenderFile(IZuVstEffectFactory* factory, uint32_t serverPid, const RenderOptions& options,
                        const std::string& input, const std::string& output, const RenderProgress& progress = {},
                        const std::atomic<bool>* cancel = nullptr);
// The same for a chain (options.then), each link's plug-in from its own factory (factories[k], in the
// server serverPids[k]; a shorter list: the last one for the links past it). A failure names its link's
// plug-in; a call past its limit ends that link's server.
RenderResult RenderChainFile(const std::vector<IZuVstEffectFactory*>& factories,
                             const std::vector<uint32_t>& serverPids, const RenderOptions& options,
                             const std::string& input, const std::string& output, const RenderProgress& progress = {},
                             const std::atomic<bool>* cancel = nullptr);

// input "" renders options.midi (or its messages) alone, as above.
// The same through an effect the caller made and set up (presets, program, parameters: the options' are not
// applied) and releases. beforeCommit, when given, runs once the audio is complete and before the output
// takes its place (a preset written beside its own target, say); false with *error leaves the target untouched.
RenderResult RenderEffectFile(IZuVstEffect* effect, uint32_t serverPid, const RenderOptions& options,
                              const std::string& input, const std::string& output, const RenderProgress& progress = {},
                              const std::atomic<bool>* cancel = nullptr,
                              const std::function<bool(std::string*)>& beforeCommit = {});

// Audio in memory: interleaved doubles.
struct Audio {
    int32_t channels = 0;
    double rate = 0;
    std::vector<double> samples; // frames * channels
    // An input may instead name the caller's own buffer of viewFrames * channels doubles (not copied; it
    // must outlive the render). samples is not read then.
    const double* view = nullptr;
    int64_t viewFrames = 0;
    int64_t Frames() const
    {
        if (view) return viewFrames;
        return channels > 0 ? int64_t(samples.size()) / channels : 0;
    }
    const double* Samples() const { return view ? view : samples.data(); }
};

// The same rules as RenderFile (channels, delay, tail, rates) on audio in memory, through an effect the
// caller made (its rate, block size and sample type are set here; presets and parameters are the
// caller's). sidechain may be null. The result's summary and warnings are filled as for a file.
RenderResult RenderAudio(IZuVstEffect* effect, const RenderOptions& options, const Audio& input, const Audio* sidechain,
                         Audio* output, const std::atomic<bool>* cancel = nullptr);
// A further instance of link k's plug-in for a channel policy that runs it more than once; the render
// releases it.
using MoreInstances = std::function<HRESULT(size_t link, IZuVstEffect** effect)>;
// The same through a chain of the caller's effects (effects[k] for link k, options.then grown to match).
// A channel policy that runs a link more than once gets its further instances from more (the first
// instance's program copied into them); without it such a policy is refused and auto mixes.
RenderResult RenderChainAudio(const std::vector<IZuVstEffect*>& effects, const MoreInstances& more,
                              const RenderOptions& options, const Audio& input, const Audio* sidechain, Audio* output,
                              const std::atomic<bool>* cancel = nullptr);

// A batch: every input through the plug-in into outputDir, keeping the inputs' relative paths (a folder is
// taken whole, its tree mirrored; the output folder, when it is inside an input folder, is never read). A
// missing output folder is made. The plug-in is loaded once first: one that cannot be loaded stops the batch
// before any file. jobs workers, each with a server of its own; a file whose server crashes or hangs is
// retried on a fresh server up to retries times.
struct BatchOptions {
    RenderOptions render;
    std::vector<std::string> inputs; // files and folders; a MIDI file (by its name) is rendered alone
    // Inputs from a list (--inputs-from): each goes under outputDir by its own path, relative as given, or an
    // absolute one (or one climbing above the current folder) by its whole absolute path.
    std::vector<std::string> listed;
    bool midiFolders = false; // folders give their MIDI files rather than their audio files
    // A folder of presets (.fxp, .fxb, its tree mirrored): each is one job, loaded before the one input (an
    // audio file, or none with render.midi) is rendered; the output is named after the preset. The plug-in's
    // first load (before any job) is without a preset; each job loads a fresh effect and its own preset.
    std::string presets;
    std::string outputDir;
    int32_t jobs = 2;
    int32_t retries = 1;
    bool skipExisting = false;
    bool inProcess = false; // one worker, the plug-in in this process (no protection)
    // JSON lines, one object per input in order (input, output, result: a file's outcome or "not started",
    // reason, seconds, attempts), written whole at the end through a temporary file; "" none. It may be no
    // file the batch reads or writes. Names keep every byte: one that is not part of valid UTF-8 is written
    // \udcXX (U+DC00 + the byte, as Python's surrogateescape reads it).
    std::string report;
};

struct FileResult {
    std::string input, output;
    Outcome outcome = Outcome::Failed;
    std::string reason; // "" when ok
    double seconds = 0; // wall time of the last attempt
    double audioSeconds = 0;
    int32_t attempts = 0;
};

struct BatchProgress {
    int64_t total = 0, done = 0, failed = 0, skipped = 0;
    double audioSeconds = 0;          // processed so far
    double elapsed = 0;               // seconds
    double etaSeconds = -1;           // -1: not known yet
    const FileResult* last = nullptr; // the file that just finished
};

struct BatchResult {
    std::vector<FileResult> files; // in input order
    int64_t ok = 0, failed = 0, skipped = 0;
    int64_t notStarted = 0; // inputs left when the batch stopped or was cancelled
    bool cancelled = false;
    std::string stopped;     // one line when the batch stopped early (full disk, bad output folder, no plug-in)
    std::string error;       // one line when the batch could not start (usage, output folder, report)
    std::string reportError; // one line when the report could not be written
};

BatchResult RunBatch(const BatchOptions& options, const std::function<void(const BatchProgress&)>& progress = {},
                     const std::atomic<bool>* cancel = nullptr);

// The output path of each input under outputDir (a folder's tree mirrored), in order, then of each listed
// input (see BatchOptions::listed); error names the first problem (two inputs writing one output, an output
// that is its input, an input that does not exist).
struct PlannedFile {
    std::string input, output; // input "": a MIDI job (midi) or a preset job without audio
    std::string error;
    std::string midi;   // the MIDI file a job renders alone
    std::string preset; // the preset a job loads first
};
std::vector<PlannedFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& outputDir,
                                   const std::string& format, const std::vector<std::string>& listed = {},
                                   bool midiFolders = false);
// The jobs of a preset folder (BatchOptions::presets) over at most one input; error says why none.
std::vector<PlannedFile> PlanPresets(const std::string& presets, const std::vector<std::string>& inputs,
                                     const std::string& outputDir, const std::string& format, std::string* error);

// With no server to end (a factory in this process), a call past its limit calls this handler from the
// watch's thread (the command line prints its line and ends the program); null (the default): nothing.
void SetInProcessTimeoutHandler(void (*handler)(uint32_t limitMs));

// Reads a list of inputs, one per line with a CR before the line end dropped, or ending each with separator
// '\0' ("-": standard input).
bool ReadInputList(const std::string& file, std::vector<std::string>* inputs, std::string* error,
                   char separator = '\n');

// The format of an output path (or of --format when given): libsndfile's major and sub format, 0 when
// none fits. Used by the checks before a batch starts.
int32_t OutputFormatFor(const std::string& path, const std::string& format, int32_t inputFormat);

} // namespace zuvst::engine

#endif
