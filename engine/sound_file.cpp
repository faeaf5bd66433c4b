/*
 * Opens audio inputs and outputs through libsndfile, turns a format word or extension into a full
 * libsndfile format, and checks and applies lossy encoding settings and dither. The format helpers
 * feed one another: MajorFormatFor gives a major format and any implied sub format, ChooseFormat
 * completes it, and RateForFormat, EncodingProblem, ApplyEncoding and DitherBits take the result.
 * OutputFile wraps a libsndfile handle opened on the descriptor of a zuvst_io::OutputFile. Write
 * adds dither once SetDither set a step, Commit closes the handle before putting the file in
 * place, and Abandon or the destructor drops both.
 */
#include "sound_file.h"

#include <zuvst/support.h>
#include <zuvst/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace zuvst::engine {

namespace {

std::string Lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }


} // namespace

bool InputFile::Open(const std::string& path, std::string* error)
{
    // Reopening closes any earlier handle first, so one object never leaks a SNDFILE.
    Close();
    if (path == "-") {
        info = SF_INFO {};
        // Descriptor 0 is opened without handing ownership to libsndfile (SF_FALSE), so closing
        // does not close standard input.
        file = sf_open_fd(0, SFM_READ, &info, SF_FALSE);
        if (!file) {
            *error = std::string("standard input is not audio libsndfile reads (") + sf_strerror(nullptr) + ")";
            return false;
        }
        return true;
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        *error = "file not found";
        return false;
    }
    if (fs::is_directory(path, ec)) {
        *error = "it is a folder, not an audio file";
        return false;
    }
    info = SF_INFO {};
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = std::string("not an audio file libsndfile reads (") + sf_strerror(nullptr) + ")";
        return false;
    }
    // A header can open yet carry zero channels or rate; such a file is closed here so the object
    // never holds an unusable handle.
    if (info.channels <= 0 || info.samplerate <= 0) {
        *error = "the file has no channels or no sample rate";
        Close();
        return false;
    }
    return true;
}

void InputFile::Close()
{
    if (file) sf_close(file);
    file = nullptr;
}

int64_t InputFile::AnnouncedFrames() const
{
    // A stream of unknown length reads as 2^31 - 1 frames (or libsndfile's largest count).
    if (!info.seekable && (info.frames >= INT32_MAX || info.frames <= 0)) return -1;
    return info.frames;
}

std::string InputFile::CutShort() const
{
    if (!file) return {};
    // libsndfile shortens the length to the file's and says so only in its log: "data : 48000 (should be 1914)".
    char log[8192] = {};
    // The log is copied into a zeroed 8192-byte buffer, so the scan below always finds a
    // terminating NUL.
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log));
    for (const char* line = log; *line;) {
        const char* end = std::strchr(line, '\n');
        const std::string text(line, end ? size_t(end - line) : std::strlen(line));
        unsigned long long announced = 0, there = 0;
        char chunk[8] = {};
        // Only data (WAV) or SSND (AIFF) lines where the announced size exceeds the size present
        // count. The traced line "data : 48000 (should be 1914)" gives announced 48000 and there
        // 1914, so a message; 0xFFFFFFFF is skipped.
        if (std::sscanf(text.c_str(), "%4s : %llu (should be %llu)", chunk, &announced, &there) == 3 &&
            (std::strcmp(chunk, "data") == 0 || std::strcmp(chunk, "SSND") == 0) && announced > there &&
            announced != 0xFFFFFFFFull) // the length a streaming writer leaves
            return "the file is cut short: its header announces " + std::to_string(announced) + " bytes of audio, " +
                   std::to_string(there) + " are there";
        // Without a newline the pointer moves to the buffer's NUL and the loop ends.
        line = end ? end + 1 : line + text.size();
    }
    return {};
}

void CopyMetadata(SNDFILE* from, SNDFILE* to)
{
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        if (kind == SF_STR_SOFTWARE) continue; // the program that wrote the input did not write this file
        // A string kind the input lacks returns null and is skipped.
        if (const char* text = sf_get_string(from, kind)) sf_set_string(to, kind, text);
    }
}

int32_t MajorFormatFor(const std::string& word, int32_t* sub)
{
    *sub = 0;
    const std::string w = Lower(word);
    // Words that imply a codec are handled first because the container's extension alone would not
    // pick Vorbis, Opus or MP3.
    if (w == "ogg" || w == "vorbis") {
        *sub = SF_FORMAT_VORBIS;
        return SF_FORMAT_OGG;
    }
    if (w == "opus") {
        *sub = SF_FORMAT_OPUS;
        return SF_FORMAT_OGG;
    }
    if (w == "mp3") {
        *sub = SF_FORMAT_MPEG_LAYER_III;
        return SF_FORMAT_MPEG;
    }
    if (w == "aif" || w == "aifc") return SF_FORMAT_AIFF;
    if (w == "snd") return SF_FORMAT_AU;
    // Everything else by libsndfile's own table (its first entry for an extension: wav is RIFF WAV).
    int count = 0;
    // Major formats are queried by index 0 to count-1; a failed query skips that index.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO f {};
        f.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &f, sizeof(f)) != 0) continue;
        if (f.extension && w == f.extension) return f.format;
        // The name test takes the text before the first space, lowercased, so a word can match a
        // format's name as well as its extension; "mpeg" is excluded from name matches.
        if (f.name && w == Lower(std::string(f.name).substr(0, std::string(f.name).find(' '))) && w != "mpeg")
            return f.format;
    }
    return 0;
}

std::string ExtensionFor(const std::string& word)
{
    const std::string w = Lower(word);
    if (w == "vorbis") return "ogg";
    if (w == "aif") return "aif";
    // Known words come back unchanged, so "aiff" stays "aiff" while "aif" above stays "aif".
    for (const char* known : {"wav", "aiff", "flac", "ogg", "opus", "mp3", "caf", "au", "w64", "rf64"})
        if (w == known) return w;
    int32_t sub = 0;
    // Any other word is its own extension if MajorFormatFor recognises it; otherwise "".
    return MajorFormatFor(w, &sub) ? w : std::string();
}

int32_t ChooseFormat(int32_t major, int32_t impliedSub, int32_t inputFormat, int32_t channels, int32_t rate)
{
    SF_INFO probe {};
    probe.channels = channels;
    probe.samplerate = rate;
    const int32_t inputSub = inputFormat & SF_FORMAT_SUBMASK;
    // A compressed input's sub format says nothing about what the output should keep.
    const bool inputLossy = inputSub == SF_FORMAT_VORBIS || inputSub == SF_FORMAT_OPUS ||
                            (inputSub >= SF_FORMAT_MPEG_LAYER_I && inputSub <= SF_FORMAT_MPEG_LAYER_III);
    std::vector<int32_t> subs;
    // An implied sub format (Vorbis, Opus, MP3) is the only candidate, so a container that rejects
    // it gives 0.
    if (impliedSub)
        subs.push_back(impliedSub);
    else {
        // Example: a 16-bit WAV input going to FLAC tries PCM_16 first; a Vorbis input going to
        // WAV skips its own sub format and starts at PCM_24. A repeated candidate is only checked
        // twice.
        if (!inputLossy && inputSub) subs.push_back(inputSub);
        for (int32_t s : {int32_t(SF_FORMAT_PCM_24), int32_t(SF_FORMAT_PCM_16), int32_t(SF_FORMAT_VORBIS),
                          int32_t(SF_FORMAT_OPUS), int32_t(SF_FORMAT_MPEG_LAYER_III), int32_t(SF_FORMAT_FLOAT)})
            subs.push_back(s);
    }
    for (int32_t sub : subs) {
        probe.format = major | sub;
        // sf_format_check also weighs channels and rate, so the first pair libsndfile accepts
        // wins.
        if (sf_format_check(&probe)) return probe.format;
    }
    return 0;
}

int32_t RateForFormat(int32_t format, int32_t rate)
{
    const int32_t sub = format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_OPUS) {
        // Example: Opus at 44100 Hz is not listed, so 48000 is returned; 24000 stays.
        for (int32_t r : {8000, 12000, 16000, 24000, 48000})
            if (rate == r) return rate;
        return 48000;
    }
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // MP3 at 96000 Hz becomes 48000; 44100 stays.
        for (int32_t r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})
            if (rate == r) return rate;
        return 48000;
    }
    return rate;
}

int32_t SampleTypeForFormat(int32_t format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: return ZUSAMPLETYPE_PCM8;
    case SF_FORMAT_PCM_S8: return ZUSAMPLETYPE_PCM8_SIGNED;
    case SF_FORMAT_PCM_16: return ZUSAMPLETYPE_PCM16;
    case SF_FORMAT_PCM_24: return ZUSAMPLETYPE_PCM24;
    case SF_FORMAT_PCM_32: return ZUSAMPLETYPE_PCM32;
    case SF_FORMAT_DOUBLE: return ZUSAMPLETYPE_FLOAT64;
    // Float, lossy and any other sub formats are carried as 32-bit float.
    default: return ZUSAMPLETYPE_FLOAT32;
    }
}

namespace {

bool IsMp3(int32_t format) { return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG; }

// MP3's bitrates by rate (MPEG 1, 2, 2.5), kb/s.
void Mp3Range(int32_t rate, int32_t* lowest, int32_t* highest)
{
    *lowest = rate >= 32000 ? 32 : 8;
    *highest = rate >= 32000 ? 320 : rate >= 16000 ? 160 : 64;
}

constexpr int32_t kMp3DefaultBitrate = 192;
// libsndfile's Opus bitrate runs from 256 (compression 0) to 6 kb/s (compression 1) per channel.
constexpr double kOpusHighest = 256, kOpusLowest = 6;

} // namespace

std::string EncodingProblem(const Encoding& e, int32_t format, int32_t rate, int32_t channels, bool pythonWords)
{
    const std::string bitrate = pythonWords ? "bitrate=" : "--bitrate",
                      quality = pythonWords ? "quality=" : "--quality";
    const int32_t sub = format & SF_FORMAT_SUBMASK;
    // A bitrate of 0 and a negative quality mean not given; the checks below rely on that.
    if (e.bitrate != 0 && e.quality >= 0) return "give " + bitrate + " or " + quality + ", not both";
    if (e.quality > 10) return quality + " runs from 0 to 10";
    const bool lossy = IsMp3(format) || sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS;
    if (!lossy && (e.bitrate != 0 || e.quality >= 0))
        return (e.bitrate != 0 ? bitrate : quality) + " applies to MP3, Ogg Vorbis and Opus outputs only";
    if (e.bitrate == 0) return {};
    // Vorbis passes the lossy test above but accepts only quality, so a bitrate is refused here.
    if (sub == SF_FORMAT_VORBIS) return "Ogg Vorbis takes " + quality + " (0 to 10), not " + bitrate;
    int32_t lowest = 0, highest = 0;
    // With no rate (as EncodingMisfit passes) only MP3's absolute 8 to 320 range is checked; an
    // Opus bitrate passes unchecked.
    if (rate <= 0) { // no rate yet: the widest range (MP3's; Opus's depends on the channels)
        if (IsMp3(format) && (e.bitrate < 8 || e.bitrate > 320))
            return bitrate + " " + std::to_string(e.bitrate) + ": MP3 takes 8 to 320 kb/s (32 to 320 at 32 kHz and up)";
        return {};
    }
    if (IsMp3(format))
        Mp3Range(rate, &lowest, &highest);
    else {
        // Opus's range scales with channels: stereo gives 12 to 512 kb/s.
        lowest = int32_t(kOpusLowest) * channels;
        highest = int32_t(kOpusHighest) * channels;
    }
    if (e.bitrate < lowest || e.bitrate > highest)
        return bitrate + " " + std::to_string(e.bitrate) + ": " + (IsMp3(format) ? "MP3" : "Opus") + " at " +
               std::to_string(rate) + " Hz with " + std::to_string(channels) + " channel(s) takes " +
               std::to_string(lowest) + " to " + std::to_string(highest) + " kb/s";
    return {};
}

std::string FormatWord(const std::string& path, const std::string& format)
{
    if (!format.empty()) return format;
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(dot + 1);
    return {};
}

std::string EncodingMisfit(const std::string& output, const std::string& format, const Encoding& encoding)
{
    int32_t sub = 0;
    const int32_t major = MajorFormatFor(FormatWord(output, format), &sub);
    if (!major) return {};
    // A stereo 48 kHz probe only completes the format for its kind; rate 0 keeps the range check
    // loose.
    return EncodingProblem(encoding, ChooseFormat(major, sub, 0, 2, 48000), 0, 0);
}

void ApplyEncoding(SNDFILE* file, const Encoding& e, int32_t format, int32_t rate, int32_t channels)
{
    const int32_t sub = format & SF_FORMAT_SUBMASK;
    double level = -1; // libsndfile's compression level: 0 the best, 1 the smallest
    int mode = -1;
    // A given quality sets the compression level and, for MP3, variable bitrate.
    if (e.quality >= 0) {
        level = 1 - e.quality / 10;
        if (IsMp3(format)) mode = SF_BITRATE_MODE_VARIABLE;
    } else if (IsMp3(format)) {
        // libsndfile's MP3 default (VBR at LAME's default quality) came out near 80 kb/s on speech.
        int32_t lowest = 0, highest = 0;
        Mp3Range(rate, &lowest, &highest);
        const int32_t kbps = e.bitrate ? e.bitrate : std::min(kMp3DefaultBitrate, highest);
        mode = SF_BITRATE_MODE_CONSTANT;
        // The bitrate is mapped linearly onto the level: at 44100 Hz the default 192 kb/s gives
        // (320 - 192) / (320 - 32) = 0.444; at 22050 Hz the default is capped at 160, giving level
        // 0.
        level = double(highest - kbps) / double(highest - lowest);
    } else if (sub == SF_FORMAT_OPUS && e.bitrate) {
        // Per-channel bitrate on the Opus scale: stereo 128 kb/s is 64 per channel, (256 - 64) /
        // 250 = 0.768.
        level = (kOpusHighest - double(e.bitrate) / channels) / (kOpusHighest - kOpusLowest);
    }
    // Negative mode or level means nothing was chosen, so libsndfile's defaults stay.
    if (mode >= 0) sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof(mode));
    if (level >= 0) {
        level = std::clamp(level, 0.0, 1.0);
        sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof(level));
    }
}

int32_t DitherBits(const Encoding& e, int32_t format, int32_t sourceBits)
{
    int32_t bits = 0;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: bits = 16; break;
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits = 8; break;
    default: return 0;
    }
    // An explicit dither setting wins: 1 dithers to the output's width, 0 turns it off.
    if (e.dither >= 0) return e.dither ? bits : 0;
    // Example: a 24-bit or float (64) source to a 16-bit output gives 16; a 16-bit source to a
    // 16-bit output gives 0.
    return sourceBits > bits ? bits : 0;
}

int32_t SourceBits(int32_t sampleType)
{
    // Floats count as 64 bits so that any integer output below them is dithered by default.
    if (sampleType == ZUSAMPLETYPE_FLOAT32 || sampleType == ZUSAMPLETYPE_FLOAT64) return 64;
    return int32_t(ZuAudio_BytesFromSampleType(ZUSAMPLETYPE(sampleType))) * 8;
}

void OutputFile::SetDither(int32_t bits)
{
    // One step at n bits in libsndfile's scale is 2^-(n-1): 16 bits gives 2^-15.
    m_ditherStep = bits > 0 ? std::ldexp(1.0, -(bits - 1)) : 0;
    // Reseeding on every call restarts the same noise sequence, which keeps outputs reproducible.
    m_noise = 0x9E3779B97F4A7C15ull;
}

bool IsLeftoverTemporary(const std::string& name) { return name.find(zuvst_io::kTemporaryMarker) != std::string::npos; }

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& path, const std::string& input, SF_INFO* info, std::string* error)
{
    if (!OpenFile(path, input, info, error)) return false;
    m_channels = info->channels;
    // Integer formats: libsndfile reads a sample s of n bits as s / 2^(n-1); it writes a double back at the
    // same scale only with clipping on (without it, at 2^(n-1) - 1, and a file read and written unchanged
    // would come out one step small above half scale).
    sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

bool OutputFile::OpenFile(const std::string& path, const std::string& input, SF_INFO* info, std::string* error)
{
    Abandon();
    m_target = path;
    if (path == "-") {
        // Standard output: written as it comes; a failure leaves what was written.
        m_direct = true;
        // Standard output is opened without ownership and skips the temporary file, so Commit
        // never renames it.
        m_file = sf_open_fd(1, SFM_WRITE, info, SF_FALSE);
        if (!m_file) *error = std::string("cannot write this format to standard output (") + sf_strerror(nullptr) + ")";
        return m_file != nullptr;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool exists = fs::exists(status);
    // Checked before anything is created so that an output that is the input is never opened for
    // writing; a missing input makes equivalent fail and the check pass.
    if (exists && fs::equivalent(path, input, ec)) {
        *error = "the output is the input file itself, which it would destroy";
        return false;
    }
    if (exists && fs::is_directory(status)) {
        *error = "the output is a folder";
        return false;
    }
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A bare file name writes into the current directory.
    if (!fs::is_directory(folder, ec)) {
        *error = "the output folder " + folder.string() + " does not exist";
        return false;
    }
    std::string why;
    if (!m_io.Open(path, &why)) {
        *error = "cannot write it (" + why + ")";
        if (why.find("No space left") != std::string::npos) *error += " [disk full]";
        return false;
    }
    m_direct = m_io.Direct();
    m_file = sf_open_fd(m_io.Fd(), SFM_WRITE, info, SF_FALSE);
    if (!m_file) {
        *error = std::string("cannot write it (") + sf_strerror(nullptr) + ")";
        // The temporary file is dropped when libsndfile refuses the format, so nothing is left
        // beside the target.
        m_io.Abandon();
        return false;
    }
    return true;
}

bool OutputFile::Write(const double* samples, int64_t frames, std::string* error, bool* diskFull)
{
    if (m_ditherStep > 0) {
        // TPDF: the sum of two uniform values of +-1/2 step each; xorshift64* keeps the noise reproducible.
        m_dithered.assign(samples, samples + frames * m_channels);
        const auto uniform = [this] {
            m_noise ^= m_noise >> 12;
            m_noise ^= m_noise << 25;
            m_noise ^= m_noise >> 27;
            return double((m_noise * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53 - 0.5;
        };
        // libsndfile's clipping conversion takes the integer below (floor), not the nearest: half a step more
        // makes it round, so the dithered output has no offset.
        for (double& x : m_dithered) x += (uniform() + uniform() + 0.5) * m_ditherStep;
        samples = m_dithered.data();
    }
    // errno is cleared so the value saved after a short write comes from this write.
    errno = 0;
    const sf_count_t written = sf_writef_double(m_file, samples, frames);
    if (written == frames) return true;
    const int saved = errno;
    *error = std::string("writing failed (") + sf_strerror(m_file) + ")";
    *diskFull = IsDiskFull(saved) || std::strstr(sf_strerror(m_file), "No space left") != nullptr;
    return false;
}

bool OutputFile::Commit(std::string* error, bool* diskFull)
{
    if (!m_file) return false;
    errno = 0;
    // Closing writes the header's final sizes, so a failure here is still a failed file.
    sf_write_sync(m_file);
    const int closed = sf_close(m_file);
    const int saved = errno;
    m_file = nullptr;
    if (closed != 0) {
        *error = std::string("finishing the file failed (") + sf_error_number(closed) + ")";
        *diskFull = IsDiskFull(saved);
        // After a failed close the temporary file is removed and the target stays as it was.
        Abandon();
        return false;
    }
    // Standard output has no temporary file to put in place.
    if (m_target == "-") return true;
    std::string why;
    if (!m_io.Commit(&why)) {
        *error = "putting the file in place failed (" + why + ")";
        *diskFull = why.find("No space left") != std::string::npos || why.find("quota") != std::string::npos;
        Abandon();
        return false;
    }
    return true;
}

void OutputFile::Abandon()
{
    // The libsndfile handle is closed before the temporary file is dropped, since it writes
    // through that file's descriptor.
    if (m_file) sf_close(m_file);
    m_file = nullptr;
    m_io.Abandon();
}

} // namespace zuvst::engine
