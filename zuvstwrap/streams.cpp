// The memory and file streams the library offers its hosts.
#include "zuvst/streams.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "zuvst/launcher.h"

namespace {

// Identifies our memory stream behind an IStream pointer.
constexpr IID kIidMemoryStream = {0x2E6F1C44, 0x9B0D, 0x4D51, {0xA8, 0x3E, 0x61, 0x0B, 0x7C, 0x25, 0xD9, 0x13}};

// What our streams share: QueryInterface, and a count (atomic: a host may release from any thread) whose
// last Release deletes the stream. Reads, writes and seeks are not locked: one thread uses a stream at a
// time (a stream lent to a server is called back on the host thread that lent it).
template <class Derived> class StreamBase : public IStream {
public:
    // Every accepted interface hands out the same IStream pointer, with a reference added that the
    // caller must release. Derived::Accepts adds each stream's own identifiers.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_IStream || Derived::Accepts(riid)) {
            AddRef();
            *ppv = static_cast<IStream*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        // The new count is kept in a local, so nothing reads the object after it is deleted.
        const ULONG n = --m_refs;
        if (n == 0) delete static_cast<Derived*>(this);
        return n;
    }

protected:
    virtual ~StreamBase() = default;
    // Starts at 1 because the creating function's pointer is the first reference, so creation
    // returns it without an AddRef.
    std::atomic<ULONG> m_refs {1};
};

// A growable block of bytes; ZuMemoryStream_GetBytes finds it behind an IStream by kIidMemoryStream.
class MemoryStream final : public StreamBase<MemoryStream> {
public:
    // Only the memory stream answers kIidMemoryStream. This is how the ZuMemoryStream_ functions
    // tell it apart from a file stream.
    static bool Accepts(REFIID riid) { return riid == kIidMemoryStream; }
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    // What writes may make it grow to: a plug-in in a server may write to a host's stream.
    std::atomic<uint64_t> limit {ZU_MEMORY_STREAM_DEFAULT_LIMIT};

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (!buffer && size) return E_INVALIDARG;
        // A position that a seek left past the end reads nothing. With 10 bytes, position 8 and
        // size 4, two bytes are copied and S_FALSE reports the short read.
        const uint64_t available = position < bytes.size() ? bytes.size() - position : 0;
        const ULONG n = static_cast<ULONG>(std::min<uint64_t>(size, available));
        if (n) std::memcpy(buffer, bytes.data() + position, n);
        position += n;
        if (read) *read = n;
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!buffer && size) return E_INVALIDARG;
        const uint64_t end = position + size; // cannot wrap: position comes from a signed seek
        // The limit is checked only when the write would grow the block. Writes inside the
        // existing bytes still succeed after the limit is lowered below the size.
        if (end > bytes.size() && end > limit.load()) return E_OUTOFMEMORY;
        try {
            // Growing zero-fills any gap that a seek past the end left. Even a zero-byte write at
            // position 100 of a 10-byte stream grows it to 100 bytes. A failed resize is caught
            // and turned into E_OUTOFMEMORY.
            if (end > bytes.size()) bytes.resize(end);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        if (size) std::memcpy(bytes.data() + position, buffer, size);
        position += size;
        if (written) *written = size;
        return S_OK;
    }
    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override
    {
        const int64_t base = origin == ZU_STREAM_SEEK_SET   ? 0
                             : origin == ZU_STREAM_SEEK_CUR ? int64_t(position)
                             : origin == ZU_STREAM_SEEK_END ? int64_t(bytes.size())
                                                            : -1;
        if (base < 0) return E_INVALIDARG;
        int64_t target;
        // Seeks past the end are allowed. A target below zero or an overflowing sum is refused and
        // leaves the position unchanged: moving by -6 from position 5 with ZU_STREAM_SEEK_CUR
        // fails.
        if (__builtin_add_overflow(base, move, &target) || target < 0) return zuvst::platform::kSeekBeforeStart;
        position = uint64_t(target);
        if (newPosition) *newPosition = position;
        return S_OK;
    }
};

// A file through its descriptor, which the stream owns and closes when it is destroyed.
class FileStream final : public StreamBase<FileStream> {
public:
    // Accepts nothing extra, so the memory-stream functions return E_NOINTERFACE for a file
    // stream.
    static bool Accepts(REFIID) { return false; }
    explicit FileStream(zuvst::platform::File file) : m_file(std::move(file)) {}

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        uint32_t total = 0;
        const HRESULT hr = m_file.Read(buffer, size, &total);
        if (FAILED(hr)) return hr;
        if (read) *read = total;
        // A read of fewer bytes than asked gives S_FALSE, together with the count actually read.
        return total == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        const HRESULT hr = m_file.Write(buffer, size);
        if (FAILED(hr)) return hr;
        if (written) *written = size;
        return S_OK;
    }
    HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPosition) override
    {
        using zuvst::platform::SeekFrom;
        if (origin != ZU_STREAM_SEEK_SET && origin != ZU_STREAM_SEEK_CUR && origin != ZU_STREAM_SEEK_END)
            return E_INVALIDARG;
        const SeekFrom from = origin == ZU_STREAM_SEEK_SET   ? SeekFrom::Start
                              : origin == ZU_STREAM_SEEK_CUR ? SeekFrom::Current
                                                             : SeekFrom::End;
        uint64_t at = 0;
        const HRESULT hr = m_file.Seek(move, from, &at);
        if (FAILED(hr)) return hr;
        if (newPosition) *newPosition = at;
        return S_OK;
    }

private:
    zuvst::platform::File m_file;
};

} // namespace

extern "C" {

HRESULT ZuCreateMemoryStream(const void* initial, uint32_t size, IStream** stream)
{
    // A null initial is allowed only with size 0, which gives an empty stream. The bytes are
    // copied, so the caller's buffer may go once this returns.
    if (!stream || (!initial && size)) return E_INVALIDARG;
    *stream = nullptr;
    auto* s = new (std::nothrow) MemoryStream;
    if (!s) return E_OUTOFMEMORY;
    try {
        s->bytes.assign(static_cast<const uint8_t*>(initial), static_cast<const uint8_t*>(initial) + size);
    } catch (...) {
        // Dropping the only reference deletes the half-made stream.
        s->Release();
        return E_OUTOFMEMORY;
    }
    *stream = s;
    return S_OK;
}

HRESULT ZuMemoryStream_GetBytes(IStream* stream, const void** data, uint64_t* size)
{
    if (!stream || !data || !size) return E_INVALIDARG;
    void* p = nullptr;
    if (FAILED(stream->QueryInterface(kIidMemoryStream, &p))) return E_NOINTERFACE;
    // QueryInterface stored the object's IStream pointer, so casting back through IStream reaches
    // the MemoryStream.
    auto* m = static_cast<MemoryStream*>(static_cast<IStream*>(p));
    *data = m->bytes.data();
    *size = m->bytes.size();
    // The pointer handed out points into the stream's vector. It stays valid only while the caller
    // holds its own reference and no growing write reallocates the vector.
    m->Release();
    return S_OK;
}

HRESULT ZuMemoryStream_SetSizeLimit(IStream* stream, uint64_t bytes)
{
    if (!stream) return E_INVALIDARG;
    void* p = nullptr;
    if (FAILED(stream->QueryInterface(kIidMemoryStream, &p))) return E_NOINTERFACE;
    auto* m = static_cast<MemoryStream*>(static_cast<IStream*>(p));
    // The store is atomic, so another thread may change the limit. A lower limit does not shrink
    // the bytes already there; it only stops further growth.
    m->limit.store(bytes);
    m->Release();
    return S_OK;
}

HRESULT ZuCreateFileStream(const WCHAR* path, uint32_t mode, IStream** stream)
{
    if (!stream || !path || mode > ZU_FILE_READWRITE) return E_INVALIDARG;
    *stream = nullptr;
    using zuvst::platform::FileAccess;
    // Any mode other than read or create, within the range checked above, opens the file for
    // reading and writing.
    const FileAccess access = mode == ZU_FILE_READ     ? FileAccess::Read
                              : mode == ZU_FILE_CREATE ? FileAccess::Create
                                                       : FileAccess::ReadWrite;
    std::string bytes;
    if (!zuvst::platform::WideToPathString(path, &bytes)) return HRESULT_FROM_WIN32(123); // names no file
    zuvst::platform::File file;
    const HRESULT hr = file.Open(bytes.c_str(), access);
    if (FAILED(hr)) return hr;
    auto* s = new (std::nothrow) FileStream(std::move(file));
    if (!s) return E_OUTOFMEMORY;
    *stream = s;
    return S_OK;
}
}
