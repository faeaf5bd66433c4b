// Audio files and resampling for the Python package, through the engine's libsndfile and libsoxr paths (the
// formats, metadata and temporary-then-rename writing of the command line). Arrays here are (frames,
// channels) C-contiguous; the Python half (python/zuvst/_files.py) applies the layout rule.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <zuvst/engine.h>

#include "engine/resampler.h"
#include "engine/sound_file.h"

#include <map>
#include <string>

namespace py = pybind11;
namespace en = zuvst::engine;

namespace {

// Sets a Python OSError worded as "<doing> <path> failed: <why>" and throws error_already_set, so
// pybind11 hands that already-set error to the caller instead of building a new one.
[[noreturn]] void Fail(const std::string& doing, const std::string& path, const std::string& why)
{
    PyErr_SetString(PyExc_OSError, (doing + " " + path + " failed: " + why).c_str());
    throw py::error_already_set();
}

// libsndfile's string kinds by the names Python uses.
const std::map<std::string, int>& MetadataKinds()
{
    // Built once on the first call and shared by reading and writing. std::map keeps the names
    // sorted, so Metadata fills its dict in alphabetical order.
    static const std::map<std::string, int> kinds = {
        {"title", SF_STR_TITLE},   {"copyright", SF_STR_COPYRIGHT}, {"software", SF_STR_SOFTWARE},
        {"artist", SF_STR_ARTIST}, {"comment", SF_STR_COMMENT},     {"date", SF_STR_DATE},
        {"album", SF_STR_ALBUM},   {"license", SF_STR_LICENSE},     {"tracknumber", SF_STR_TRACKNUMBER},
        {"genre", SF_STR_GENRE}};
    return kinds;
}

// An input read in blocks; the whole file is one call to read(-1).
class Reader {
public:
    // A failed open raises OSError here, so a Reader that exists was opened successfully.
    explicit Reader(const std::string& path) : m_path(path)
    {
        std::string error;
        if (!m_in.Open(path, &error)) Fail("reading", path, error);
    }
    int32_t Channels() const { return m_in.info.channels; }
    int32_t Rate() const { return m_in.info.samplerate; }
    int64_t Frames() const { return m_in.AnnouncedFrames(); }
    int32_t Format() const { return m_in.info.format; }
    py::dict Metadata() const
    {
        py::dict d;
        for (const auto& [name, kind] : MetadataKinds())
            if (const char* text = sf_get_string(m_in.file, kind); text && *text) d[name.c_str()] = text;
        return d;
    }
    // Up to frames frames (all that is left for a negative count) as (frames, channels) doubles.
    py::array_t<double> Read(int64_t frames)
    {
        // Guards a read once the input has no libsndfile handle, such as after close().
        if (!m_in.file) Fail("reading", m_path, "the file is closed");
        const int64_t channels = Channels();
        std::vector<double> data;
        {
            // The GIL is released only around the loop, which touches just the C++ buffer and the
            // libsndfile handle. The Python array is built after the GIL is taken back.
            py::gil_scoped_release unlocked;
            // A non-negative count is asked for in one request. A negative count reads 65536-frame
            // chunks until a short read. For example, a 100000-frame file reads 65536, then gets
            // 34464 of 65536 and stops with got = 100000.
            const int64_t chunk = frames >= 0 ? frames : 1 << 16;
            int64_t got = 0;
            for (;;) {
                const int64_t want = frames >= 0 ? frames - got : chunk;
                // A count of 0 stops at once and yields a (0, channels) array.
                if (want <= 0) break;
                data.resize(size_t((got + want) * channels));
                const sf_count_t n = sf_readf_double(m_in.file, data.data() + got * channels, want);
                got += n;
                // A short read ends the loop whether it came from end of file or a failure.
                // sf_error after the loop tells the two apart.
                if (n < want) break;
            }
            // Drops the unfilled tail that the last resize reserved.
            data.resize(size_t(got * channels));
        }
        if (const int err = sf_error(m_in.file); err != SF_ERR_NO_ERROR) Fail("reading", m_path, sf_error_number(err));
        // The row count is samples divided by channels, so rows equal the frames actually read.
        py::array_t<double> out({int64_t(data.size()) / channels, channels});
        std::copy(data.begin(), data.end(), out.mutable_data());
        return out;
    }
    std::string CutShort() const { return m_in.CutShort(); }
    void Close() { m_in.Close(); }

private:
    std::string m_path;
    en::InputFile m_in;
};

// Writes (frames, channels) doubles whole: beside the target, renamed into place at the end.
void Write(const std::string& path, py::array_t<double, py::array::c_style | py::array::forcecast> audio, int32_t rate,
           const std::string& format, int32_t inputFormat, int32_t sub, int32_t bitrate, double quality, int32_t dither,
           const py::dict& metadata)
{
    en::Encoding encoding;
    encoding.bitrate = bitrate;
    encoding.quality = quality;
    encoding.dither = dither;
    // forcecast has already converted the input to C-contiguous doubles, so only the rank needs
    // checking.
    if (audio.ndim() != 2) throw py::value_error("audio must be 2-D (frames, channels)");
    const int32_t channels = int32_t(audio.shape(1));
    if (channels < 1) Fail("writing", path, "the audio has no channels");
    const std::string word = en::FormatWord(path, format);
    int32_t implied = 0;
    // A zero major format means neither format= nor the path named a known type. The name is
    // echoed in the message when there is one.
    const int32_t major = en::MajorFormatFor(word, &implied);
    if (!major)
        Fail("writing", path,
             "no audio format of that name" + (word.empty() ? std::string() : " (." + word + ")") +
                 ": name one with format=");
    int32_t chosen = en::ChooseFormat(major, implied, inputFormat, channels, rate);
    // An explicit sub only takes effect when the format name did not already imply a subtype. It
    // replaces what ChooseFormat picked.
    if (sub && !implied) {
        SF_INFO probe {};
        probe.channels = channels;
        probe.samplerate = rate;
        probe.format = major | sub;
        // The unsigned 8-bit retry happens only for the signed 8-bit request, and only when
        // libsndfile rejects that combination.
        if (sub == SF_FORMAT_PCM_S8 && !sf_format_check(&probe))
            probe.format = major | SF_FORMAT_PCM_U8; // WAV's 8 bits
        if (!sf_format_check(&probe)) Fail("writing", path, word + " cannot hold that sample format (bits=)");
        chosen = probe.format;
    }
    if (!chosen)
        Fail("writing", path,
             word + " cannot hold " + std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz");
    // The rate must be storable exactly. Nothing is resampled implicitly, so a mismatch fails and
    // the message points to zuvst.resample.
    if (en::RateForFormat(chosen, rate) != rate)
        Fail("writing", path, word + " cannot store " + std::to_string(rate) + " Hz (resample first: zuvst.resample)");
    if (const std::string problem = en::EncodingProblem(encoding, chosen, rate, channels, true); !problem.empty())
        Fail("writing", path, problem);
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = chosen;
    en::OutputFile out;
    std::string error;
    if (!out.Open(path, "", &info, &error)) Fail("writing", path, error);
    // Strings are set on the open handle before any audio frames are written. An unknown key
    // raises ValueError naming the accepted keys.
    for (const auto& [key, value] : metadata) {
        const auto kind = MetadataKinds().find(py::str(key));
        if (kind == MetadataKinds().end())
            throw py::value_error("metadata: \"" + std::string(py::str(key)) +
                                  "\" is not one of title, artist, album, comment, date, genre, tracknumber, "
                                  "copyright, license, software");
        sf_set_string(out.File(), kind->second, std::string(py::str(value)).c_str());
    }
    en::ApplyEncoding(out.File(), encoding, chosen, rate, channels);
    // The input's subtype sets the source depth for the dither decision: 16-bit PCM gives 16,
    // signed 8-bit gives 8, and every other format counts as 64.
    const int32_t sourceBits = (inputFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16   ? 16
                               : (inputFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_S8 ? 8
                                                                                       : 64;
    out.SetDither(en::DitherBits(encoding, chosen, sourceBits));
    bool diskFull = false;
    bool ok = false;
    {
        py::gil_scoped_release unlocked;
        // Commit runs only if Write succeeded, because && short-circuits. Per the file's
        // description, Commit renames the neighbouring temporary file into place.
        ok = out.Write(audio.data(), audio.shape(0), &error, &diskFull) && out.Commit(&error, &diskFull);
    }
    if (!ok) Fail("writing", path, error);
}

py::array_t<double> Resample(py::array_t<double, py::array::c_style | py::array::forcecast> audio, double from,
                             double to)
{
    if (audio.ndim() != 2) throw py::value_error("audio must be 2-D (frames, channels)");
    // Written as !(x > 0) so that NaN rates are rejected as well as zero and negative ones.
    if (!(from > 0) || !(to > 0)) throw py::value_error("the sample rates must be above 0");
    const int32_t channels = int32_t(audio.shape(1));
    std::vector<double> out;
    {
        en::Resampler resampler;
        std::string error;
        // Open runs before the GIL is released, so its ValueError is raised while the GIL is still
        // held.
        if (!resampler.Open(from, to, channels, &error)) throw py::value_error(error);
        py::gil_scoped_release unlocked;
        resampler.Push(audio.data(), audio.shape(0), &out);
        // Flush appends the samples still held inside the resampler after Push, so the output
        // covers the whole input.
        resampler.Flush(&out);
    }
    // std::max keeps the row division from dividing by zero when the array has zero channels.
    py::array_t<double> result({int64_t(out.size()) / std::max(channels, 1), int64_t(channels)});
    std::copy(out.begin(), out.end(), result.mutable_data());
    return result;
}

} // namespace

void BindFiles(py::module_& m)
{
    py::class_<Reader>(m, "Reader")
        .def(py::init<const std::string&>())
        .def_property_readonly("channels", &Reader::Channels)
        .def_property_readonly("rate", &Reader::Rate)
        .def_property_readonly("frames", &Reader::Frames)
        .def_property_readonly("format", &Reader::Format)
        .def_property_readonly("metadata", &Reader::Metadata)
        .def("read", &Reader::Read)
        .def("cut_short", &Reader::CutShort)
        .def("close", &Reader::Close);
    m.def("write_file", &Write);
    m.def("resample", &Resample);
    // Subtype codes are exposed as plain ints, so Python can pass them as the sub argument of
    // write_file and compare them with Reader.format.
    m.attr("SF_FORMAT_PCM_16") = int(SF_FORMAT_PCM_16);
    m.attr("SF_FORMAT_PCM_24") = int(SF_FORMAT_PCM_24);
    m.attr("SF_FORMAT_PCM_32") = int(SF_FORMAT_PCM_32);
    m.attr("SF_FORMAT_PCM_S8") = int(SF_FORMAT_PCM_S8);
    m.attr("SF_FORMAT_FLOAT") = int(SF_FORMAT_FLOAT);
    m.attr("SF_FORMAT_DOUBLE") = int(SF_FORMAT_DOUBLE);
}
