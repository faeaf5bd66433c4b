// zuvst process: an audio file through a plug-in into another audio file, with presets and parameters.
#include <sndfile.h>
#include <unistd.h>
#include <zuvst/streams.h>
#include <zuvst/support.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cli.h"
#include "output_file.h"

namespace zuvst_cli {

namespace {

struct SoundFile {
    SNDFILE* file = nullptr;
    ~SoundFile()
    {
        if (file) sf_close(file);
    }
};

struct Released {
    IUnknown* p = nullptr;
    ~Released()
    {
        if (p) p->Release();
    }
};

// The host sample type that carries a file's samples without loss.
ZUSAMPLETYPE TypeForFormat(int format)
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

// The output's container from its name, its sample format from the input's where the container takes it.
int OutputFormat(const std::string& path, int inputFormat, int channels, int rate)
{
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.') + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    int major = inputFormat & SF_FORMAT_TYPEMASK;
    if (ext == "wav") major = SF_FORMAT_WAV;
    else if (ext == "aif" || ext == "aiff") major = SF_FORMAT_AIFF;
    else if (ext == "flac") major = SF_FORMAT_FLAC;
    else if (ext == "ogg") major = SF_FORMAT_OGG;
    else if (ext == "caf") major = SF_FORMAT_CAF;
    else if (ext == "au") major = SF_FORMAT_AU;
    SF_INFO probe {};
    probe.channels = channels;
    probe.samplerate = rate;
    for (int sub : {inputFormat & SF_FORMAT_SUBMASK, int(SF_FORMAT_PCM_24), int(SF_FORMAT_PCM_16), int(SF_FORMAT_VORBIS),
                    int(SF_FORMAT_FLOAT)}) {
        probe.format = major | sub;
        if (sf_format_check(&probe)) return probe.format;
    }
    return 0;
}

void ShowProgress(long long done, long long total)
{
    static int shown = -1; // redrawn only when the percentage moves
    const int percent = total > 0 ? int(std::min<long long>(100, done * 100 / total)) : 100;
    if (percent == shown) return;
    shown = percent;
    const int width = 40;
    const int filled = total > 0 ? int(std::min<long long>(width, done * width / total)) : width;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
                 total > 0 ? int(std::min<long long>(100, done * 100 / total)) : 100);
}

// The unique ID a preset file names (fxID, big-endian at byte 16), for the words of a mismatch.
std::string PresetOwner(const std::string& file)
{
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return {};
    unsigned char head[20] = {};
    const size_t n = std::fread(head, 1, sizeof(head), f);
    std::fclose(f);
    if (n < 20) return {};
    const uint32_t id = (uint32_t(head[16]) << 24) | (uint32_t(head[17]) << 16) | (uint32_t(head[18]) << 8) | head[19];
    return IdText(int32_t(id));
}

} // namespace

std::string IdText(int32_t id)
{
    char text[32];
    const uint32_t v = uint32_t(id);
    char chars[5] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v), 0};
    bool printable = true;
    for (int i = 0; i < 4; ++i) printable = printable && chars[i] >= 0x20 && chars[i] < 0x7F;
    if (printable)
        std::snprintf(text, sizeof(text), "'%s' (0x%08X)", chars, v);
    else
        std::snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

int LoadPreset(IZuVstEffect* effect, const Options& o)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateFileStream(WidePath(o.load).c_str(), ZU_FILE_READ, &stream);
    if (FAILED(hr)) return Fail("reading the preset", o.load, hr);
    {
        Limit limit("loading the preset", o.load, CallLimit(o));
        hr = o.bank ? effect->LoadBank(stream, std::max(o.program, 0)) : effect->LoadProgram(stream);
    }
    stream->Release();
    if (hr == ZU_E_PRESETMISMATCH) {
        ZUVSTEFFECTINFO info {};
        effect->GetInfo(&info);
        std::fprintf(stderr, "zuvst: loading the preset %s failed: %s; the preset is for plug-in %s, this plug-in is %s; status %s\n",
                     ShownPath(o.load).c_str(), Words(hr).c_str(), PresetOwner(o.load).c_str(), IdText(info.uniqueID).c_str(),
                     Status(hr).c_str());
        return kExitFailed;
    }
    return FAILED(hr) ? Fail("loading the preset", o.load, hr) : 0;
}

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
    if (SUCCEEDED(hr)) hr = ZuMemoryStream_GetBytes(stream, &data, &size);
    if (FAILED(hr)) {
        stream->Release();
        return Fail("saving the preset", o.save, hr);
    }
    std::string error;
    bool written = file->Open(o.save, &error);
    for (uint64_t done = 0; written && done < size;) {
        const ssize_t n = write(file->Fd(), static_cast<const char*>(data) + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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

int ProcessFile(IZuVstEffectFactory* factory, const Options& o)
{
    const std::string& inPath = o.files[0];
    const std::string& outPath = o.files[1];
    // An output that is an input would be destroyed as it is read: refused before anything is opened.
    const struct {
        const std::string& output;
        const char* what;
    } outputs[] = {{outPath, "the output"}, {o.save, "the preset to save"}};
    for (const auto& out : outputs) {
        if (out.output.empty()) continue;
        for (const std::string* input : {&inPath, &o.load, &o.plugin})
            if (!input->empty() && zuvst_io::SameFile(out.output, *input))
                return FailWhy("writing", out.output, std::string(out.what) + " is the same file as " + ShownPath(*input) +
                                                          ", which it would destroy");
    }
    if (!o.save.empty() && zuvst_io::SameFile(o.save, outPath))
        return FailWhy("writing", o.save, "the preset to save is the same file as the audio output");

    SF_INFO inInfo {};
    SoundFile in;
    in.file = sf_open(inPath.c_str(), SFM_READ, &inInfo);
    if (!in.file) return FailWhy("reading", inPath, sf_strerror(nullptr));
    int status = kExitDone;
    IZuVstEffect* effect = LoadEffect(factory, o, &status);
    if (!effect) return status;
    Released holdEffect {effect};
    ZUVSTEFFECTINFO info {};
    char16_t name[64] = {};
    HRESULT hr;
    {
        Limit limit("reading the information of", o.plugin, CallLimit(o));
        if (FAILED(hr = effect->GetInfo(&info)) || FAILED(hr = effect->GetEffectName(name, 64)))
            return Fail("reading the information of", o.plugin, hr);
    }
    const int inChannels = inInfo.channels;
    const int outChannels = info.numOutputs > 0 ? info.numOutputs : inChannels;
    const double rate = o.rate > 0 ? o.rate : double(inInfo.samplerate);
    SF_INFO outInfo {};
    outInfo.channels = outChannels;
    outInfo.samplerate = int(rate);
    outInfo.format = OutputFormat(outPath, inInfo.format, outChannels, int(rate));
    if (!outInfo.format)
        return FailWhy("writing", outPath,
                       "no audio format of that name takes " + std::to_string(outChannels) + " channel(s) at " +
                           std::to_string(int(rate)) + " Hz");
    const ZUSAMPLETYPE type = o.sampleType ? o.sampleType : TypeForFormat(outInfo.format);
    const ZUCOPYCHANNELSPROC toHost = ZuAudio_GetCopyChannelsFunction2(type, ZUSAMPLETYPE_FLOAT64);
    const ZUCOPYCHANNELSPROC fromHost = ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64, type);
    const int32_t bytes = int32_t(ZuAudio_BytesFromSampleType(type));
    if (!toHost || !fromHost || bytes <= 0) {
        std::fprintf(stderr, "zuvst process: --sample-type %d is not a sample type (zuvst process --help)\n", type);
        return kExitUsage;
    }

    {
        Limit limit("setting up", o.plugin, CallLimit(o));
        if ((hr = effect->SetSampleRate(rate)) < 0 || (hr = effect->SetBlockSize(o.block)) < 0 ||
            (hr = effect->SetSampleType(type)) < 0)
            return Fail("setting up", o.plugin, hr);
    }
    if (!o.load.empty())
        if (const int failed = LoadPreset(effect, o)) return failed;
    if (o.program >= 0 && !(o.bank && !o.load.empty())) {
        Limit limit("choosing the program of", o.plugin, CallLimit(o));
        if (FAILED(hr = effect->SetProgram(o.program))) return Fail("choosing the program of", o.plugin, hr);
    }
    if (const int failed = ApplyParams(effect, o)) return failed;

    zuvst_io::OutputFile audio;
    std::string error;
    if (!audio.Open(outPath, &error)) return FailWhy("writing", outPath, error);
    SoundFile out;
    out.file = sf_open_fd(audio.Fd(), SFM_WRITE, &outInfo, SF_FALSE);
    if (!out.file) return FailWhy("writing", outPath, sf_strerror(nullptr));
    {
        Limit limit("starting", o.plugin, CallLimit(o));
        if (FAILED(hr = effect->Start(FALSE))) return Fail("starting", o.plugin, hr);
    }

    int32_t tail = 0;
    if (o.tail) {
        Limit limit("reading the tail of", o.plugin, CallLimit(o));
        if (FAILED(effect->GetTailSize(&tail)) || tail <= 1) tail = 0; // 1: the plug-in has no tail
    }
    const long long inputFrames = inInfo.frames;
    const long long total = inputFrames + tail;
    const bool progress = o.progress == 1 || (o.progress == -1 && isatty(2));
    const size_t block = size_t(o.block);
    std::vector<double> inFile(block * size_t(inChannels)), outFile(block * size_t(outChannels));
    std::vector<uint8_t> inHost(inFile.size() * size_t(bytes)), outHost(outFile.size() * size_t(bytes));
    long long done = 0;
    while (done < total) {
        const int32_t frames = int32_t(std::min<long long>(o.block, total - done));
        long long got = 0;
        if (done < inputFrames) got = sf_readf_double(in.file, inFile.data(), frames);
        if (done < inputFrames && got < frames && sf_error(in.file) != SF_ERR_NO_ERROR) {
            if (progress) std::fputc('\n', stderr);
            return FailWhy("reading", inPath, sf_strerror(in.file));
        }
        std::fill(inFile.begin() + got * inChannels, inFile.begin() + size_t(frames) * size_t(inChannels), 0.0);
        toHost(inHost.data(), 1, 0, inFile.data(), 1, 0, frames * inChannels);
        {
            Limit limit("processing", inPath, CallLimit(o));
            hr = effect->Process(inHost.data(), inChannels, outHost.data(), outChannels, frames, bytes);
        }
        if (FAILED(hr)) {
            if (progress) std::fputc('\n', stderr);
            return Fail(("processing with " + ShownPath(o.plugin)).c_str(), inPath, hr);
        }
        fromHost(outFile.data(), 1, 0, outHost.data(), 1, 0, frames * outChannels);
        if (sf_writef_double(out.file, outFile.data(), frames) != frames) {
            if (progress) std::fputc('\n', stderr);
            return FailWhy("writing", outPath, sf_strerror(out.file));
        }
        done += frames;
        if (done < inputFrames && got < frames) break; // the input ended early
        if (progress) ShowProgress(done, total);
    }
    if (progress) std::fputc('\n', stderr);
    {
        Limit limit("stopping", o.plugin, CallLimit(o));
        effect->Stop(FALSE);
    }
    zuvst_io::OutputFile preset;
    if (!o.save.empty())
        if (const int failed = SavePreset(effect, o, &preset)) return failed;
    // Everything is written: only now do the files take their places.
    sf_write_sync(out.file);
    const int closed = sf_close(out.file);
    out.file = nullptr;
    if (closed != 0) return FailWhy("writing", outPath, sf_error_number(closed));
    if (!audio.Commit(&error)) return FailWhy("writing", outPath, error);
    if (!o.save.empty() && !preset.Commit(&error)) return FailWhy("writing the preset", o.save, error);
    std::printf("%s: %lld frames of %d channel(s) at %g Hz through %s (%s) into %s: %d channel(s), sample type %d\n",
                ShownPath(inPath).c_str(), done, inChannels, rate, Shown(name).c_str(),
                o.inProcess ? "in this process" : "in a server process", ShownPath(outPath).c_str(), outChannels, type);
    return kExitDone;
}

} // namespace zuvst_cli
