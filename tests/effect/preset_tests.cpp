// Program and bank records: exact layouts, the load checks, round trips, untrusted records.
#include <gtest/gtest.h>

#include "effect/test_support.h"
#include "zuvst/streams.h"

using namespace zuvst;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads a 32-bit big-endian value at the offset, as the records store their numbers; bytes 00 00
// 00 58 give 88.
uint32_t BE(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Writes the value most significant byte first over the four bytes at the offset; the vector must
// already reach that far.
void PutBE(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// The four bytes at the offset as text, for comparing record tags.
std::string Tag(const Bytes& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at) + 4); }

// Owns one reference to a memory stream, dropped on destruction.
struct Stream {
    IStream* s = nullptr;
    explicit Stream(const Bytes& initial = {}) { ZuCreateMemoryStream(initial.data(), uint32_t(initial.size()), &s); }
    ~Stream() { s->Release(); }
    // The whole stream, independent of the current position.
    Bytes Contents() const
    {
        const void* data;
        uint64_t size;
        ZuMemoryStream_GetBytes(s, &data, &size);
        return Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    }
    // A zero seek from the current position reports where the next read or write happens.
    uint64_t Position() const
    {
        uint64_t p = 0;
        s->Seek(0, ZU_STREAM_SEEK_CUR, &p);
        return p;
    }
    void Rewind() const { s->Seek(0, ZU_STREAM_SEEK_SET, nullptr); }
};

// Nothing loads in SetUp; each test calls Make with the record kind it needs.
struct Presets : ::testing::Test {
    TestPlugin plugin;
    std::unique_ptr<EffectHolder> fx;
    void Make(bool chunks)
    {
        fx.reset();
        // Set before the load so the new instance saves and loads chunks or parameters
        // accordingly.
        plugin->flags = vst2::effFlagsCanReplacing | (chunks ? vst2::effFlagsProgramChunks : 0);
        fx = std::make_unique<EffectHolder>(plugin.path);
        ASSERT_EQ(fx->status, S_OK);
    }
    CZuVstEffect* e() { return fx->effect; }
    void SetParams(float base)
    {
        // Parameter i gets base + 0.01*i, e.g. 0.25, 0.26 … 0.32 for eight parameters, so a value
        // in the wrong slot shows.
        for (int i = 0; i < plugin->numParams; ++i) e()->SetParameter(i, base + 0.01f * float(i));
    }
    std::vector<float> Params()
    {
        std::vector<float> v;
        for (int i = 0; i < plugin->numParams; ++i) {
            float x = -1;
            e()->GetParameter(i, &x);
            v.push_back(x);
        }
        return v;
    }
};

} // namespace

TEST_F(Presets, ParameterProgramLayout)
{
    Make(false);
    SetParams(0.25f);
    Stream st;
    uint32_t written = 0;
    ASSERT_EQ(e()->SaveProgram(st.s, &written), S_OK);
    const Bytes b = st.Contents();
    // A parameter program is a 56-byte header plus 4 bytes per parameter: 56 + 32 = 88.
    ASSERT_EQ(b.size(), 56u + 4 * 8);
    EXPECT_EQ(written, b.size());
    EXPECT_EQ(Tag(b, 0), "CcnK");
    // The size field counts everything after the tag and itself: 88 - 8 = 80.
    EXPECT_EQ(BE(b, 4), 48u + 32);
    EXPECT_EQ(Tag(b, 8), "FxCk");
    // Format version 0, then ID, version 1200, parameter count 8, then the 28-byte name field
    // ending at the zero checked below.
    EXPECT_EQ(BE(b, 12), 0u);
    EXPECT_EQ(BE(b, 16), 0x5A74506Cu);
    EXPECT_EQ(BE(b, 20), 1200u);
    EXPECT_EQ(BE(b, 24), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[28])), "Program 0");
    EXPECT_EQ(b[55], 0);
    for (int i = 0; i < 8; ++i) {
        const float expected = 0.25f + 0.01f * float(i);
        uint32_t bits;
        std::memcpy(&bits, &expected, 4);
        EXPECT_EQ(BE(b, 56 + 4 * size_t(i)), bits);
    }
    uint32_t size = 0;
    // A null stream only measures: the same 88 bytes, nothing written.
    EXPECT_EQ(e()->SaveProgram(nullptr, &size), S_OK);
    EXPECT_EQ(size, 88u);
    EXPECT_EQ(e()->SaveProgram(nullptr, nullptr), E_INVALIDARG);

    // A long name is cut to 27 bytes and a zero; no parameters give a 56-byte record.
    e()->SetProgramName(std::u16string(30, u'n').c_str());
    plugin->numParams = 0;
    Make(false);
    // 30 characters are cut to 27 so the zero fits the 28-byte field.
    e()->SetProgramName(std::u16string(30, u'n').c_str());
    Stream empty;
    ASSERT_EQ(e()->SaveProgram(empty.s, &written), S_OK);
    const Bytes c = empty.Contents();
    ASSERT_EQ(c.size(), 56u);
    EXPECT_EQ(BE(c, 4), 48u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[28])), std::string(27, 'n'));
}

TEST_F(Presets, ChunkRecordLayouts)
{
    Make(true);
    Stream program, bank;
    uint32_t written = 0, size = 0;
    ASSERT_EQ(e()->SaveProgram(program.s, &written), S_OK);
    const Bytes p = program.Contents();
    // A chunk program keeps the 56-byte header and adds the chunk's byte count at 56, so the
    // record is 60 + s and its size field 52 + s.
    const uint32_t s = BE(p, 56);
    ASSERT_GT(s, 0u);
    EXPECT_EQ(p.size(), 60u + s);
    EXPECT_EQ(written, p.size());
    EXPECT_EQ(Tag(p, 8), "FPCh");
    EXPECT_EQ(BE(p, 4), 52u + s);
    EXPECT_EQ(BE(p, 24), 8u);
    ASSERT_EQ(e()->SaveBank(bank.s, &written), S_OK);
    const Bytes k = bank.Contents();
    // A chunk bank: program count 4 at 24, current program 0 at 28, 124 zero bytes from 32, chunk
    // size at 156, then the chunk.
    EXPECT_EQ(k.size(), 160u + s);
    EXPECT_EQ(Tag(k, 8), "FBCh");
    EXPECT_EQ(BE(k, 4), 152u + s);
    EXPECT_EQ(BE(k, 24), 4u);
    EXPECT_EQ(BE(k, 28), 0u);
    EXPECT_EQ(BE(k, 156), s);
    for (size_t i = 32; i < 156; ++i) ASSERT_EQ(k[i], 0);
    // The size queries still ask the plug-in for its chunk.
    plugin.ClearLog();
    EXPECT_EQ(e()->SaveProgram(nullptr, &size), S_OK);
    EXPECT_EQ(size, 60u + s);
    EXPECT_EQ(e()->SaveBank(nullptr, &size), S_OK);
    EXPECT_EQ(size, 160u + s);
    const auto ops = plugin.Opcodes();
    // One effGetChunk per size query: a chunk's size is only known by asking.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), vst2::effGetChunk), 2);
    // A chunk the plug-in does not give is refused before anything is written.
    plugin->chunkAnswer = 0;
    Stream none;
    EXPECT_EQ(e()->SaveProgram(none.s, &written), E_UNEXPECTED);
    EXPECT_EQ(e()->SaveBank(none.s, &written), E_UNEXPECTED);
    // Both refusals come before the first byte, so the stream stays empty.
    EXPECT_TRUE(none.Contents().empty());
}

TEST_F(Presets, ParameterBankLayoutPatchedAtItsPosition)
{
    Make(false);
    e()->SetProgram(2);
    // Ten bytes already there and the position at their end, so the bank must be written from
    // there, not from the start.
    Stream st(Bytes(10, 0xEE));
    st.s->Seek(10, ZU_STREAM_SEEK_SET, nullptr);
    uint32_t written = 0;
    ASSERT_EQ(e()->SaveBank(st.s, &written), S_OK);
    const Bytes b = st.Contents();
    const size_t program = 56 + 4 * 8;
    // A 156-byte header and one 88-byte program record per program: 156 + 352 = 508 bytes after
    // the 10 already there.
    ASSERT_EQ(b.size(), 10 + 156 + 4 * program);
    EXPECT_EQ(written, 156 + 4 * program);
    EXPECT_EQ(st.Position(), b.size()); // behind the last program
    EXPECT_EQ(Tag(b, 10), "CcnK");
    // The size field sits 4 bytes into the record, at 14 here, and counts 508 - 8 = 500.
    EXPECT_EQ(BE(b, 14), 148 + 4 * program);
    EXPECT_EQ(Tag(b, 18), "FxBk");
    EXPECT_EQ(BE(b, 34), 4u);
    EXPECT_EQ(BE(b, 38), 0u);
    for (int i = 0; i < 4; ++i) {
        // Program i's record starts at 10 + 156 + 88*i and carries that program's own name.
        const size_t at = 10 + 156 + size_t(i) * program;
        EXPECT_EQ(Tag(b, at + 8), "FxCk");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 28])), "Program " + std::to_string(i));
    }
    int32_t current = -1;
    e()->GetProgram(&current);
    EXPECT_EQ(current, 2); // the same before and after
    uint32_t size = 0;
    EXPECT_EQ(e()->SaveBank(nullptr, &size), S_OK);
    EXPECT_EQ(size, 156 + 4 * program);
}

TEST_F(Presets, RoundTripsIntoAFreshInstance)
{
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(chunks ? "chunks" : "parameters");
        Make(chunks);
        SetParams(0.4f);
        e()->SetProgramName(u"Warm Pad");
        Stream program, bank;
        uint32_t n = 0;
        ASSERT_EQ(e()->SaveProgram(program.s, &n), S_OK);
        // Saved after switching to program 1 and renaming it, so both names and the current
        // program are in the bank.
        e()->SetProgram(1);
        e()->SetProgramName(u"Second");
        ASSERT_EQ(e()->SaveBank(bank.s, &n), S_OK);
        const auto saved = Params();

        // A fresh instance, so nothing from the saving one can linger.
        Make(chunks);
        program.Rewind();
        ASSERT_EQ(e()->LoadProgram(program.s), S_OK);
        EXPECT_EQ(Params(), saved);
        // A chunk is followed by a zero byte, for plug-ins that read it as text.
        EXPECT_EQ(plugin->chunkEndByte, chunks ? 0 : -1);
        char16_t name[64];
        e()->GetProgramName(-1, name, 64);
        EXPECT_EQ(std::u16string(name), u"Warm Pad");
        // The load consumed the record exactly.
        EXPECT_EQ(program.Position(), program.Contents().size());

        Make(chunks);
        bank.Rewind();
        // A chunk bank restores the current program itself, so selecting it again has nothing to do.
        ASSERT_EQ(e()->LoadBank(bank.s, 1), chunks ? S_FALSE : S_OK);
        EXPECT_EQ(Params(), saved);
        int32_t current = -1;
        e()->GetProgram(&current);
        // LoadBank's second argument selected program 1.
        EXPECT_EQ(current, 1);
        e()->GetProgramName(1, name, 64);
        EXPECT_EQ(std::u16string(name), u"Second");
        e()->GetProgramName(0, name, 64);
        EXPECT_EQ(std::u16string(name), u"Warm Pad");
        bank.Rewind();
        EXPECT_EQ(e()->LoadBank(bank.s, 99), S_OK); // outside the range: program 0
        e()->GetProgram(&current);
        EXPECT_EQ(current, 0);
    }
    // An unchanged name sends no effSetProgramName.
    Make(false);
    Stream st;
    uint32_t n;
    e()->SaveProgram(st.s, &n);
    st.Rewind();
    plugin.ClearLog();
    ASSERT_EQ(e()->LoadProgram(st.s), S_OK);
    const auto ops = plugin.Opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), vst2::effSetProgramName), 0);
}

TEST_F(Presets, LoadChecksAndTheirStatuses)
{
    Make(false);
    Stream good;
    uint32_t n = 0;
    e()->SaveProgram(good.s, &n);
    const Bytes record = good.Contents();
    // Each row overwrites one big-endian field of a good parameter program: a newer version is
    // refused, an older one accepted; the format version is not checked; a chunk kind is refused
    // without chunks; 9 parameters against 8 are refused.
    const struct {
        const char* name;
        size_t at;
        uint32_t value;
        HRESULT status;
    } rows[] = {
        {"record tag", 0, 0x43636E4C, ZU_E_PRESETMISMATCH},
        {"another plug-in", 16, 0x12345678, ZU_E_PRESETMISMATCH},
        {"newer version", 20, 1201, ZU_E_PRESETMISMATCH},
        {"older version", 20, 1199, S_OK},
        {"format version is ignored", 12, 7, S_OK},
        {"unknown kind", 8, 0x41424344, ZU_E_PRESETMISMATCH},
        {"chunk kind without chunks", 8, 0x46504368, ZU_E_PRESETMISMATCH},
        {"more parameters than the plug-in", 24, 9, ZU_E_PRESETMISMATCH},
    };
    for (const auto& r : rows) {
        Bytes b = record;
        PutBE(b, r.at, r.value);
        // Parameters reset before each load so an unwanted change would show.
        SetParams(0.1f);
        const auto before = Params();
        Stream st(b);
        EXPECT_EQ(e()->LoadProgram(st.s), r.status) << r.name;
        if (FAILED(r.status)) {
            EXPECT_EQ(Params(), before) << r.name; // no parameter changed
            // The parameter-count row is left out of the position check; every other refusal
            // leaves the stream at 0.
            if (r.at != 24) {
                EXPECT_EQ(st.Position(), 0u) << r.name; // refused at the peek
            }
        }
        Stream bank(b);
        // Offsets 8 and 24 mean different things in a bank, so those rows are not tried; the rest
        // fail with their own status or, when the program checks pass, ZU_E_PRESETMISMATCH.
        if (r.at != 24 && r.at != 8) {
            EXPECT_EQ(e()->LoadBank(bank.s, 0), FAILED(r.status) ? r.status : ZU_E_PRESETMISMATCH) << r.name;
        }
    }
    // Records cut short, down to an empty stream, give E_UNEXPECTED.
    for (size_t cut : {0u, 10u, 23u, 40u, 60u}) {
        Stream st(Bytes(record.begin(), record.begin() + long(cut)));
        EXPECT_EQ(e()->LoadProgram(st.s), E_UNEXPECTED) << cut;
    }
    EXPECT_EQ(e()->LoadProgram(nullptr), E_INVALIDARG);
}

TEST_F(Presets, UntrustedSizesAreBoundedByTheStream)
{
    Make(true);
    Stream st;
    uint32_t n;
    e()->SaveBank(st.s, &n);
    Bytes b = st.Contents();
    // Keeps the 160 header bytes and 100 chunk bytes, whatever the chunk's real size.
    b.resize(100 + 160);
    // Claimed chunk sizes: two at or past the signed 32-bit limit, zero, and one more than the 100
    // bytes present; each is refused.
    for (uint32_t claim : {0x7FFFFFFFu, 0x80000000u, 0u, 101u}) {
        PutBE(b, 156, claim);
        Stream bad(b);
        EXPECT_EQ(e()->LoadBank(bad.s, 0), E_UNEXPECTED) << claim;
    }
    // No refused bank reaches effSetChunk.
    EXPECT_EQ(plugin->setChunkCount, 0);
}

TEST_F(Presets, ShorterProgramsInABankAreReadAtTheirOwnSize)
{
    // A bank written by a version of the plug-in with 3 parameters, loaded into one with 8.
    Make(false);
    SetParams(0.2f);
    const auto before = Params();
    Bytes bank(156, 0);
    PutBE(bank, 0, 0x43636E4B);
    PutBE(bank, 8, 0x4678426B);
    PutBE(bank, 16, 0x5A74506C);
    // Version 1100 is older than the plug-in's 1200, so it is accepted.
    PutBE(bank, 20, 1100);
    PutBE(bank, 24, 2);
    for (int p = 0; p < 2; ++p) {
        // Each record is 68 bytes, the header and 3 parameters, so its size field is 60.
        Bytes prog(56 + 12, 0);
        PutBE(prog, 0, 0x43636E4B);
        PutBE(prog, 4, 48 + 12);
        PutBE(prog, 8, 0x4678436B);
        PutBE(prog, 16, 0x5A74506C);
        PutBE(prog, 20, 1100);
        PutBE(prog, 24, 3);
        std::snprintf(reinterpret_cast<char*>(&prog[28]), 28, "Old %d", p);
        for (int i = 0; i < 3; ++i) {
            // Program 0 gets 0.9, 0.89, 0.88; program 1 gets 0.8, 0.79, 0.78.
            const float v = 0.9f - 0.1f * float(p) - 0.01f * float(i);
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            PutBE(prog, 56 + 4 * size_t(i), bits);
        }
        bank.insert(bank.end(), prog.begin(), prog.end());
    }
    Stream st(bank);
    ASSERT_EQ(e()->LoadBank(st.s, 0), S_OK);
    char16_t name[64];
    e()->GetProgramName(1, name, 64);
    // The second record begins at 156 + 68 = 224, not at 156 + 88 as an 8-parameter record would.
    EXPECT_EQ(std::u16string(name), u"Old 1"); // the second record was read where it starts
    const auto after = Params();
    EXPECT_EQ(after[0], 0.9f - 0.1f * 1.0f - 0.01f * 0.0f); // the last program's values
    EXPECT_EQ(after[2], 0.9f - 0.1f * 1.0f - 0.01f * 2.0f);
    for (size_t i = 3; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]); // beyond the record: kept
    EXPECT_EQ(st.Position(), bank.size());
}

TEST(Streams, FileStreamRoundTripAndErrors)
{
    const std::string file = testing::TempDir() + "zuvst_stream_test.fxp";
    // Widens each byte to a char16_t, which holds for an ASCII temporary path.
    const std::u16string path(file.begin(), file.end());
    IStream* s = nullptr;
    ASSERT_EQ(ZuCreateFileStream(path.c_str(), ZU_FILE_CREATE, &s), S_OK);
    ULONG n = 0;
    EXPECT_EQ(s->Write("abcdef", 6, &n), S_OK);
    uint64_t pos = 0;
    // Six bytes written, four back: position 2.
    EXPECT_EQ(s->Seek(-4, ZU_STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos, 2u);
    char buf[8] = {};
    // Eight asked, four left: a short read gives S_FALSE with the count read.
    EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "cdef");

    // Seeking before the start fails.
    EXPECT_LT(s->Seek(-100, ZU_STREAM_SEEK_CUR, nullptr), 0);
    s->Release();
    EXPECT_LT(ZuCreateFileStream(u"/nonexistent/dir/x.fxp", ZU_FILE_READ, &s), 0);
    EXPECT_EQ(ZuCreateFileStream(nullptr, ZU_FILE_READ, &s), E_INVALIDARG);
    std::remove(file.c_str());
}
