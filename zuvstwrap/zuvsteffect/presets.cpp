// Programs and banks on streams, in the VST 2 preset layouts (big-endian). Control-thread operations; the
// stream is the caller's, borrowed for the call and never kept.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/text.h"
#include "zuvstwrap/zuvsteffect/zuvst_effect.h"

namespace zuvst {

using namespace vst2;

namespace {

constexpr uint32_t kCcnK = 0x43636E4B, kFxCk = 0x4678436B, kFPCh = 0x46504368, kFxBk = 0x4678426B, kFBCh = 0x46424368;
constexpr int32_t kProgramHead = 56, kChunkProgramHead = 60, kBankHead = 156, kChunkBankHead = 160;

void PutBE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t GetBE(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The six fields every record starts with.
void PutCommon(uint8_t* p, uint32_t kind, uint32_t byteSize, const AEffect* fx)
{
    PutBE(p, kCcnK);
    PutBE(p + 4, byteSize);
    PutBE(p + 8, kind);
    PutBE(p + 12, 0); // format version: written as 0
    PutBE(p + 16, uint32_t(fx->uniqueID));
    PutBE(p + 20, uint32_t(fx->version));
}

// Large records go in pieces: a stream in another process takes one message per call, and pieces of 1 MiB
// stay in the caches between the copies a crossing makes (measured: 8 MiB and more are slower).
constexpr uint32_t kStreamPiece = 1u << 20;

HRESULT ReadAll(IStream* stream, void* buffer, uint32_t size)
{
    for (uint32_t done = 0; done < size;) {
        const uint32_t piece = std::min(size - done, kStreamPiece);
        ULONG got = 0;
        const HRESULT hr = stream->Read(static_cast<uint8_t*>(buffer) + done, piece, &got);
        if (FAILED(hr)) return hr;
        if (got < piece) return E_UNEXPECTED;
        done += piece;
    }
    return S_OK;
}

HRESULT WriteAll(IStream* stream, const void* buffer, uint32_t size, uint32_t* total)
{
    uint32_t done = 0;
    do {
        const uint32_t piece = std::min(size - done, kStreamPiece);
        ULONG wrote = 0;
        const HRESULT hr = stream->Write(static_cast<const uint8_t*>(buffer) + done, piece, &wrote);
        if (SUCCEEDED(hr)) *total += wrote;
        if (FAILED(hr)) return hr;
        if (wrote < piece) return E_UNEXPECTED; // a stream that takes less is full: the record would be cut
        done += piece;
    } while (done < size);
    return S_OK;
}

// How many bytes the stream can still deliver; unbounded when it cannot tell.
uint64_t Remaining(IStream* stream)
{
    uint64_t here = 0, end = 0;
    if (FAILED(stream->Seek(0, ZU_STREAM_SEEK_CUR, &here))) return UINT64_MAX;
    if (FAILED(stream->Seek(0, ZU_STREAM_SEEK_END, &end))) return UINT64_MAX;
    stream->Seek(int64_t(here), ZU_STREAM_SEEK_SET, nullptr);
    return end >= here ? end - here : 0;
}

std::unique_ptr<uint8_t[]> ZeroBuffer(size_t bytes)
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
}

} // namespace

void CZuVstEffect::ProgramNameField(char field[28])
{
    WCHAR name[32];
    DispatchGetString(effGetProgramName, 0, name, 32);
    std::memset(field, 0, 28);
    platform::WideToUtf8(name, field, 28);
    field[27] = 0;
}

HRESULT CZuVstEffect::FetchChunk(int32_t index, const uint8_t** chunk, uint32_t* size)
{
    void* data = nullptr;
    const intptr_t s = Dispatch(effGetChunk, index, 0, &data);
    // The plug-in's word: a size that is no size, or past what any call carries, is refused whole.
    if (s <= 0 || uint64_t(s) > ZUVST_MAX_CHUNK_BYTES || !data) return E_UNEXPECTED;
    *chunk = static_cast<const uint8_t*>(data);
    *size = uint32_t(s);
    return S_OK;
}

HRESULT CZuVstEffect::PassChunk(IStream* stream, uint32_t size, int32_t index)
{
    // One zero byte after the chunk: plug-ins that keep text in their state read up to it. The rest is read
    // over whole before the plug-in sees any of it.
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[size_t(size) + 1]);
    if (!chunk) return E_OUTOFMEMORY;
    chunk[size] = 0;
    const HRESULT hr = ReadAll(stream, chunk.get(), size);
    if (SUCCEEDED(hr)) Dispatch(effSetChunk, index, intptr_t(size), chunk.get());
    return hr;
}

HRESULT CZuVstEffect::GetChunk(BOOL bank, IStream* stream, uint32_t* size)
{
    if (!stream && !size) return E_INVALIDARG;
    if (size) *size = 0;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    if (!(m_pEffect->flags & effFlagsProgramChunks)) return E_NOTIMPL;
    const uint8_t* chunk = nullptr;
    uint32_t bytes = 0;
    if (HRESULT hr = FetchChunk(bank ? 0 : 1, &chunk, &bytes); FAILED(hr)) return hr;
    uint32_t total = 0;
    const HRESULT hr = stream ? WriteAll(stream, chunk, bytes, &total) : S_OK;
    if (SUCCEEDED(hr) && size) *size = bytes;
    return hr;
}

HRESULT CZuVstEffect::SetChunk(BOOL bank, IStream* stream, uint32_t size)
{
    if (!stream || size == 0 || size > ZUVST_MAX_CHUNK_BYTES) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    if (!(m_pEffect->flags & effFlagsProgramChunks)) return E_NOTIMPL;
    if (uint64_t(size) > Remaining(stream)) return E_UNEXPECTED;
    return PassChunk(stream, size, bank ? 0 : 1);
}

// A chunk program (index 1, with its name) or a chunk bank (index 0): the head, then the plug-in's
// chunk straight from its memory (the plug-in's, valid until the plug-in is next called).
HRESULT CZuVstEffect::SaveChunkRecord(IStream* stream, uint32_t* written, int32_t index, const char* name)
{
    const uint8_t* chunk = nullptr;
    uint32_t s = 0;
    if (HRESULT hr = FetchChunk(index, &chunk, &s); FAILED(hr)) return hr;
    const bool program = index == 1;
    const uint32_t headBytes = program ? kChunkProgramHead : kChunkBankHead;
    if (!stream) {
        *written = uint32_t(s) + headBytes;
        return S_OK;
    }
    const AEffect* fx = m_pEffect;
    uint8_t head[kChunkBankHead] = {};
    PutCommon(head, program ? kFPCh : kFBCh, uint32_t(s) + headBytes - 8, fx);
    PutBE(head + 24, uint32_t(program ? fx->numParams : fx->numPrograms));
    if (program) std::memcpy(head + 28, name, 28);
    PutBE(head + headBytes - 4, uint32_t(s));
    uint32_t total = 0;
    if (HRESULT hr = WriteAll(stream, head, headBytes, &total); FAILED(hr)) return hr;
    const HRESULT hr = WriteAll(stream, chunk, uint32_t(s), &total);
    if (SUCCEEDED(hr) && written) *written = total;
    return hr;
}

HRESULT CZuVstEffect::SaveProgram(IStream* stream, uint32_t* written)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    char name[28];
    ProgramNameField(name);
    if (written) *written = 0;
    if (!stream && !written) return E_INVALIDARG;
    const AEffect* fx = m_pEffect;
    const int32_t n = std::max(fx->numParams, 0);
    if (fx->flags & effFlagsProgramChunks) return SaveChunkRecord(stream, written, 1, name);
    const uint32_t bytes = uint32_t(kProgramHead) + 4u * uint32_t(n);
    if (!stream) {
        *written = bytes;
        return S_OK;
    }
    auto record = ZeroBuffer(bytes);
    if (!record) return E_OUTOFMEMORY;
    PutCommon(record.get(), kFxCk, bytes - 8, fx);
    PutBE(record.get() + 24, uint32_t(n));
    std::memcpy(record.get() + 28, name, 28);
    for (int32_t i = 0; i < n; ++i) {
        float value = 0.0f;
        GetParameter(i, &value); // a failed call leaves 0.0
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        PutBE(record.get() + kProgramHead + 4 * i, bits);
    }
    uint32_t total = 0;
    const HRESULT hr = WriteAll(stream, record.get(), bytes, &total);
    if (SUCCEEDED(hr) && written) *written = total;
    return hr;
}

HRESULT CZuVstEffect::SaveBank(IStream* stream, uint32_t* written)
{
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    if (written) *written = 0;
    if (!stream && !written) return E_INVALIDARG;
    const AEffect* fx = m_pEffect;
    if (fx->flags & effFlagsProgramChunks) return SaveChunkRecord(stream, written, 0, nullptr);
    const uint32_t programs = uint32_t(std::max(fx->numPrograms, 0));
    const uint32_t programBytes = uint32_t(kProgramHead) + 4u * uint32_t(std::max(fx->numParams, 0));
    if (!stream) {
        // The size the bank would have: the header and one parameter program per program.
        *written = uint32_t(kBankHead) + programs * programBytes;
        return S_OK;
    }
    uint64_t start = 0;
    if (HRESULT hr = stream->Seek(0, ZU_STREAM_SEEK_CUR, &start); FAILED(hr)) return hr;
    uint8_t head[kBankHead] = {};
    PutCommon(head, kFxBk, 0, fx);
    PutBE(head + 24, programs);
    uint32_t total = 0;
    if (HRESULT hr = WriteAll(stream, head, sizeof(head), &total); FAILED(hr)) return hr;
    int32_t current = 0;
    GetProgram(&current);
    HRESULT loop = S_OK;
    for (uint32_t i = 0; i < programs && SUCCEEDED(loop); ++i) {
        loop = SetProgram(int32_t(i));
        uint32_t count = 0;
        if (SUCCEEDED(loop)) loop = SaveProgram(stream, &count);
        total += count;
    }
    SetProgram(current);
    if (FAILED(loop)) return loop;
    uint64_t end = 0;
    if (HRESULT hr = stream->Seek(0, ZU_STREAM_SEEK_CUR, &end); FAILED(hr)) return hr;
    if (HRESULT hr = stream->Seek(int64_t(start + 4), ZU_STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    uint8_t size[4];
    PutBE(size, total - 8);
    uint32_t ignored = 0;
    if (HRESULT hr = WriteAll(stream, size, 4, &ignored); FAILED(hr)) return hr;
    if (HRESULT hr = stream->Seek(int64_t(end), ZU_STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
    if (written) *written = total;
    return S_OK;
}

namespace {

// Reads the common fields and steps back over them; checks that the record is for this plug-in.
HRESULT Peek(IStream* stream, const AEffect* fx, uint32_t* kind)
{
    uint8_t common[24];
    ULONG got = 0;
    HRESULT hr = stream->Read(common, sizeof(common), &got);
    if (FAILED(hr)) return hr;
    if (got) {
        hr = stream->Seek(-int64_t(got), ZU_STREAM_SEEK_CUR, nullptr);
        if (FAILED(hr)) return hr;
    }
    if (got < sizeof(common)) return E_UNEXPECTED;
    if (GetBE(common) != kCcnK || int32_t(GetBE(common + 16)) != fx->uniqueID ||
        int32_t(GetBE(common + 20)) > fx->version)
        return ZU_E_PRESETMISMATCH;
    *kind = GetBE(common + 8);
    return S_OK;
}

} // namespace

HRESULT CZuVstEffect::LoadChunk(IStream* stream, int32_t headBytes, int32_t index, const char** nameField, char* head)
{
    if (HRESULT hr = ReadAll(stream, head, uint32_t(headBytes)); FAILED(hr)) return hr;
    const int32_t size = int32_t(GetBE(reinterpret_cast<uint8_t*>(head) + headBytes - 4));
    if (nameField) *nameField = head + 28;
    // The record is untrusted: its size must be positive, within the limit and what the stream can still deliver.
    if (size <= 0 || uint32_t(size) > ZUVST_MAX_CHUNK_BYTES || uint64_t(size) > Remaining(stream)) return E_UNEXPECTED;
    return PassChunk(stream, uint32_t(size), index);
}

HRESULT CZuVstEffect::LoadProgram(IStream* stream)
{
    if (!stream) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    const AEffect* fx = m_pEffect;
    uint32_t kind = 0;
    if (HRESULT hr = Peek(stream, fx, &kind); FAILED(hr)) return hr;
    const int32_t n = std::max(fx->numParams, 0);
    HRESULT result = S_OK;
    char head[kChunkProgramHead] = {};
    const char* nameField = head + 28;
    if (kind == kFxCk) {
        if (HRESULT hr = ReadAll(stream, head, kProgramHead); FAILED(hr)) return hr;
        // A record with fewer parameters is read at its own size; the plug-in's others stay as they are.
        const int32_t m = int32_t(GetBE(reinterpret_cast<uint8_t*>(head) + 24));
        if (m > n || m < 0) return ZU_E_PRESETMISMATCH;
        if (uint64_t(m) * 4 > Remaining(stream)) return E_UNEXPECTED;
        auto values = ZeroBuffer(size_t(m) * 4 + 1);
        if (!values) return E_OUTOFMEMORY;
        if (HRESULT hr = ReadAll(stream, values.get(), uint32_t(m) * 4); FAILED(hr)) return hr;
        for (int32_t i = 0; i < m; ++i) {
            const uint32_t bits = GetBE(values.get() + 4 * i);
            float value;
            std::memcpy(&value, &bits, 4);
            result = SetParameter(i, value);
        }
    } else if (kind == kFPCh) {
        if (!(fx->flags & effFlagsProgramChunks)) return ZU_E_PRESETMISMATCH;
        result = LoadChunk(stream, kChunkProgramHead, 1, &nameField, head);
        if (FAILED(result)) return result;
    } else {
        return ZU_E_PRESETMISMATCH;
    }
    WCHAR name[32];
    platform::Utf8ToWide(nameField, 28, name, 32);
    name[31] = 0;
    if (SUCCEEDED(result)) result = SetProgramName(name);
    return result == S_FALSE ? S_OK : result;
}

HRESULT CZuVstEffect::LoadBank(IStream* stream, int32_t program)
{
    if (!stream) return E_INVALIDARG;
    if (!m_pEffect) return ZU_E_NOTINITIALIZED;
    const AEffect* fx = m_pEffect;
    uint32_t kind = 0;
    if (HRESULT hr = Peek(stream, fx, &kind); FAILED(hr)) return hr;
    if (kind == kFxBk) {
        uint8_t head[kBankHead];
        if (HRESULT hr = ReadAll(stream, head, sizeof(head)); FAILED(hr)) return hr;
        const int32_t programs = int32_t(GetBE(head + 24));
        for (int32_t i = 0; i < programs; ++i) {
            if (HRESULT hr = SetProgram(i); FAILED(hr)) return hr;
            if (HRESULT hr = LoadProgram(stream); FAILED(hr)) return hr;
        }
    } else if (kind == kFBCh) {
        if (!(fx->flags & effFlagsProgramChunks)) return ZU_E_PRESETMISMATCH;
        char head[kChunkBankHead];
        if (HRESULT hr = LoadChunk(stream, kChunkBankHead, 0, nullptr, head); FAILED(hr)) return hr;
    } else {
        return ZU_E_PRESETMISMATCH;
    }
    HRESULT hr = SetProgram(program);
    if (FAILED(hr)) hr = SetProgram(0);
    return hr;
}

} // namespace zuvst
