// Audio files through libsndfile: the output format from a name or a format word, and an output written
// beside its target and renamed into place only when the whole job succeeded.
#ifndef ZUVST_ENGINE_SOUND_FILE_H
#define ZUVST_ENGINE_SOUND_FILE_H

#include <sndfile.h>

#include "zuvst/output_file.h"
#include <zuvst/engine.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::engine {

// An open input; owns its file, closed with the object. One thread at a time, as are the other objects here.
struct InputFile {
    SNDFILE* file = nullptr;
    SF_INFO info {};
    ~InputFile() { Close(); }
    // False with a line in *error (without the path) when the file cannot be read as audio. "-" is standard
    // input; it and a FIFO are read once, as a stream.
    bool Open(const std::string& path, std::string* error);
    void Close();
    // The frames the header announces; -1 when a stream does not say.
    int64_t AnnouncedFrames() const;
    // Words when the header announces more audio than the file holds (a cut-short WAV or AIFF, which
    // libsndfile reads as far as it goes); "" otherwise. Only the frames read can show a cut-short FLAC.
    std::string CutShort() const;
};

// Title, artist, album, comment, date and the other strings libsndfile carries, from one file to another
// (those the output's format cannot hold are left out).
void CopyMetadata(SNDFILE* from, SNDFILE* to);

// The major format for a format word or a file name's extension; 0 when none. *sub gets a sub format the
// word implies (Vorbis, Opus, MP3), else 0.
int32_t MajorFormatFor(const std::string& word, int32_t* sub);
// The format word of an output: format when given, else the path's extension ("" when it has none).
std::string FormatWord(const std::string& path, const std::string& format);
// The extension written for a format word ("" when the word is not one).
std::string ExtensionFor(const std::string& word);
// The whole format for a major format: the input's sub format where the container takes it, else 24-bit,
// 16-bit, Vorbis, Opus, MP3 or float, in that order. 0 when none fits channels and rate.
int32_t ChooseFormat(int32_t major, int32_t impliedSub, int32_t inputFormat, int32_t channels, int32_t rate);
// The rate a format can store for a wanted rate (Opus: 8, 12, 16, 24 or 48 kHz, else 48 kHz; MP3 up to 48 kHz).
int32_t RateForFormat(int32_t format, int32_t rate);
// The host sample type that carries a sample format without loss.
int32_t SampleTypeForFormat(int32_t format);

// Words when an encoding does not fit a format ("" when it does): a bitrate or quality for a format that
// takes none, a bitrate out of the format's range at this rate, both given. Names the command line's options,
// or Python's arguments with pythonWords. A rate of 0 checks the kind of format only.
std::string EncodingProblem(const Encoding& encoding, int32_t format, int32_t rate, int32_t channels,
                            bool pythonWords = false);
// Sets a lossy output's bitrate or quality (or the defaults: MP3 192 kb/s CBR) before the first write. Call
// after EncodingProblem found none.
void ApplyEncoding(SNDFILE* file, const Encoding& encoding, int32_t format, int32_t rate, int32_t channels);
// The bits an output is dithered to (16 or 8), 0 when it is not: dither on, or left to the rule and the
// samples written carry more bits than the output holds (sourceBits: an integer type's, 64 for floats).
int32_t DitherBits(const Encoding& encoding, int32_t format, int32_t sourceBits);
// The bits a host sample type carries for DitherBits (64 for the floats).
int32_t SourceBits(int32_t sampleType);

// An output file. A regular file (new or existing) is written to a temporary file in its directory and
// renamed over the target by Commit; anything else (standard output for "-", /dev/null, a FIFO) is
// written directly. Destroyed without Commit, the temporary file is removed and the target is untouched.
class OutputFile {
public:
    ~OutputFile();
    // False with a line in *error. input is the path of the input (an output that is the input is refused).
    bool Open(const std::string& path, const std::string& input, SF_INFO* info, std::string* error);
    SNDFILE* File() const { return m_file; }
    // Writes frames; false with *error on failure (*diskFull when the device is full).
    bool Write(const double* samples, int64_t frames, std::string* error, bool* diskFull);
    bool Commit(std::string* error, bool* diskFull);
    void Abandon();
    // TPDF dither of +-1 step at this many bits (16 or 8) on every later write; 0 none. The noise is the same
    // on every run, so an output is reproducible.
    void SetDither(int32_t bits);

private:
    bool OpenFile(const std::string& path, const std::string& input, SF_INFO* info, std::string* error);
    SNDFILE* m_file = nullptr;
    zuvst_io::OutputFile m_io; // written beside the target, renamed over it on Commit
    std::string m_target;
    bool m_direct = false;
    int32_t m_channels = 0;
    double m_ditherStep = 0; // one step at the dithered width; 0: no dither
    uint64_t m_noise = 0;    // the dither's generator state
    std::vector<double> m_dithered;
};

// True when a file with this name is a temporary output (a run's, or one a killed run left behind).
bool IsLeftoverTemporary(const std::string& name);

} // namespace zuvst::engine

#endif
