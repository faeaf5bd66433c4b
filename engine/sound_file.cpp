#include "sound_file.h"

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
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }


} // namespace

bool InputFile::Open(const std::string& path, std::string* error)
{
    Close();
    if (path == "-") {
        info = SF_INFO {};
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
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof(log));
    for (const char* line = log; *line;) {
        const char* end = std::strchr(line, '\n');
        const std::string text(line, end ? size_t(end - line) : std::strlen(line));
        unsigned long long announced = 0, there = 0;
        char chunk[8] = {};
        if (std::sscanf(text.c_str(), "%4s : %llu (should be %llu)", chunk, &announced, &there) == 3 &&
            (std::strcmp(chunk, "data") == 0 || std::strcmp(chunk, "SSND") == 0) && announced > there &&
            announced != 0xFFFFFFFFull) // the length a streaming writer leaves
            return "the file is cut short: its header announces " + std::to_string(announced) + " bytes of audio, " +
                   std::to_string(there) + " are there";
        line = end ? end + 1 : line + text.size();
    }
    return {};
}

void CopyMetadata(SNDFILE* from, SNDFILE* to)
{
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        if (kind == SF_STR_SOFTWARE) continue; // the program that wrote the input did not write this file
        if (const char* text = sf_get_string(from, kind)) sf_set_string(to, kind, text);
    }
}

int32_t MajorFormatFor(const std::string& word, int32_t* sub)
{
    *sub = 0;
    const std::string w = Lower(word);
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
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO f {};
        f.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &f, sizeof(f)) != 0) continue;
        if (f.extension && w == f.extension) return f.format;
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
    for (const char* known : {"wav", "aiff", "flac", "ogg", "opus", "mp3", "caf", "au", "w64", "rf64"})
        if (w == known) return w;
    int32_t sub = 0;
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
    if (impliedSub)
        subs.push_back(impliedSub);
    else {
        if (!inputLossy && inputSub) subs.push_back(inputSub);
        for (int32_t s : {int32_t(SF_FORMAT_PCM_24), int32_t(SF_FORMAT_PCM_16), int32_t(SF_FORMAT_VORBIS),
                          int32_t(SF_FORMAT_OPUS), int32_t(SF_FORMAT_MPEG_LAYER_III), int32_t(SF_FORMAT_FLOAT)})
            subs.push_back(s);
    }
    for (int32_t sub : subs) {
        probe.format = major | sub;
        if (sf_format_check(&probe)) return probe.format;
    }
    return 0;
}

int32_t RateForFormat(int32_t format, int32_t rate)
{
    const int32_t sub = format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_OPUS) {
        for (int32_t r : {8000, 12000, 16000, 24000, 48000})
            if (rate == r) return rate;
        return 48000;
    }
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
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
    default: return ZUSAMPLETYPE_FLOAT32;
    }
}

bool IsLeftoverTemporary(const std::string& name) { return name.find(zuvst_io::kTemporaryMarker) != std::string::npos; }

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& path, const std::string& input, SF_INFO* info, std::string* error)
{
    if (!OpenFile(path, input, info, error)) return false;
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
        m_file = sf_open_fd(1, SFM_WRITE, info, SF_FALSE);
        if (!m_file) *error = std::string("cannot write this format to standard output (") + sf_strerror(nullptr) + ")";
        return m_file != nullptr;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool exists = fs::exists(status);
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
        m_io.Abandon();
        return false;
    }
    return true;
}

bool OutputFile::Write(const double* samples, int64_t frames, std::string* error, bool* diskFull)
{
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
    sf_write_sync(m_file);
    const int closed = sf_close(m_file);
    const int saved = errno;
    m_file = nullptr;
    if (closed != 0) {
        *error = std::string("finishing the file failed (") + sf_error_number(closed) + ")";
        *diskFull = IsDiskFull(saved);
        Abandon();
        return false;
    }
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
    if (m_file) sf_close(m_file);
    m_file = nullptr;
    m_io.Abandon();
}

} // namespace zuvst::engine
