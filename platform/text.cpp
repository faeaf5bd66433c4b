/*
 * Converts between UTF-16 code units and UTF-8 in two modes. The text mode turns invalid input
 * into U+FFFD and cuts at whole sequences. The path mode maps every byte outside valid UTF-8 to
 * U+DC00 + byte and back, so byte paths round-trip, and it fails rather than truncating. Both
 * share Utf8Length and PutUtf8 for encoding and DecodeUtf8 for decoding; surrogate pairs are
 * combined and split inline. The string forms size their buffers for the worst case so they are
 * never cut.
 */
#include "platform/text.h"

namespace zuvst::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

size_t Utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void PutUtf8(char32_t cp, char* out)
{
    // Example: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9; out must hold
    // Utf8Length(cp) bytes.
    switch (Utf8Length(cp)) {
    case 1: out[0] = static_cast<char>(cp); break;
    case 2:
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    case 3:
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    default:
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
}

// Decodes one code point at s (n bytes available, n > 0); returns the bytes consumed. Malformed input
// consumes its maximal valid prefix and yields U+FFFD.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* cp)
{
    const unsigned char b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t need;
    char32_t value;
    // lo and hi bound only the first continuation byte, where overlong forms, surrogates and
    // values above U+10FFFF show; later bytes take 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        value = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        value = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        *cp = kReplacement;
        // Lead bytes C0, C1, F5..FF and stray continuation bytes consume only themselves.
        return 1;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        // Example: E2 82 41 stops at 0x41 with i = 2, so two bytes yield U+FFFD and 0x41 is
        // decoded next.
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < lo || c > hi) break;
        lo = 0x80;
        hi = 0xBF;
        // Example: E2 82 AC builds 0x02, then 0x82, then 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    if (i <= need) {
        *cp = kReplacement;
        return i;
    }
    *cp = value;
    return i;
}

WCHAR FoldCase(WCHAR c)
{
    if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
    // Latin-1 À..Þ fold too, except the multiplication sign 0xD7; 0xDF stays as it is.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
    return c;
}

} // namespace

size_t WideLength(const WCHAR* text)
{
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

size_t WideToUtf8(const WCHAR* src, char* dst, size_t dstBytes)
{
    if (!dst || dstBytes == 0) return 0;
    size_t out = 0;
    for (size_t i = 0; src && src[i];) {
        char32_t cp = src[i];
        size_t units = 1;
        // Combined only with a following low surrogate; D800 DC00 gives 0x10000.
        if (cp >= 0xD800 && cp <= 0xDBFF && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            units = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        const size_t len = Utf8Length(cp);
        // Keeps a byte for the terminator: with dstBytes 4, two-byte U+00E9 fits, then U+20AC
        // needs 2 + 3 > 3 and the copy stops at 2.
        if (out + len > dstBytes - 1) break;
        PutUtf8(cp, dst + out);
        out += len;
        i += units;
    }
    dst[out] = 0;
    return out;
}

size_t Utf8ToWide(const char* src, size_t srcMax, WCHAR* dst, size_t dstUnits)
{
    if (!dst || dstUnits == 0) return 0;
    size_t out = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t n = 0;
    if (s)
        while (n < srcMax && s[n]) ++n;
    for (size_t i = 0; i < n;) {
        char32_t cp;
        i += DecodeUtf8(s + i, n - i, &cp);
        const size_t units = cp >= 0x10000 ? 2 : 1;
        if (out + units > dstUnits - 1) break;
        if (units == 2) {
            dst[out++] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            dst[out++] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[out++] = static_cast<WCHAR>(cp);
        }
    }
    dst[out] = 0;
    return out;
}

std::string WideToUtf8String(const WCHAR* text)
{
    // A code unit needs at most three bytes (a pair four), plus the terminator.
    std::string out(WideLength(text) * 3 + 1, '\0');
    out.resize(WideToUtf8(text, out.data(), out.size()));
    return out;
}

std::u16string Utf8ToWideString(const char* text)
{
    const size_t n = text ? std::char_traits<char>::length(text) : 0;
    // Each byte yields at most one code unit (four bytes give a pair).
    std::u16string out(n + 1, u'\0');
    out.resize(Utf8ToWide(text, n, out.data(), out.size()));
    return out;
}

namespace {

// Only bytes from 0x80 are replaced, so escapes fall in U+DC80..U+DCFF and ASCII is never escaped.
constexpr char32_t kEscapeBase = 0xDC00;

// The code points of a path: decoded UTF-8, each byte outside valid UTF-8 as its escape.
template <typename Sink> void DecodePath(const unsigned char* s, size_t n, Sink&& sink)
{
    for (size_t i = 0; i < n;) {
        char32_t cp;
        const size_t used = DecodeUtf8(s + i, n - i, &cp);
        const bool literalReplacement = used == 3 && s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] == 0xBD;
        // Only the malformed sequence's first byte is escaped and decoding resumes after it, so
        // each byte keeps its own escape: C3 28 gives U+DCC3 then '('. A real U+FFFD stays a
        // character.
        if (cp == kReplacement && !literalReplacement) {
            sink(kEscapeBase + s[i]);
            ++i;
        } else {
            sink(cp);
            i += used;
        }
    }
}

} // namespace

bool PathToWide(const char* src, WCHAR* dst, size_t dstUnits)
{
    if (!dst || dstUnits == 0) return false;
    size_t out = 0;
    bool fits = true;
    const auto* s = reinterpret_cast<const unsigned char*>(src ? src : "");
    DecodePath(s, std::char_traits<char>::length(reinterpret_cast<const char*>(s)), [&](char32_t cp) {
        const size_t units = cp >= 0x10000 ? 2 : 1;
        // After the first overflow later code points are ignored and dst is emptied.
        if (!fits || out + units > dstUnits - 1) {
            fits = false;
            return;
        }
        if (units == 2) {
            dst[out++] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            dst[out++] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[out++] = static_cast<WCHAR>(cp);
        }
    });
    dst[fits ? out : 0] = 0;
    return fits;
}

bool WideToPath(const WCHAR* src, char* dst, size_t dstBytes)
{
    if (!dst || dstBytes == 0) return false;
    size_t out = 0;
    for (size_t i = 0; src && src[i];) {
        char32_t cp = src[i];
        size_t units = 1;
        bool escape = false;
        // The pair test comes first, so a high surrogate followed by an escape-range unit forms a
        // pair.
        if (cp >= 0xD800 && cp <= 0xDBFF && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            units = 2;
        } else if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
            escape = true;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            dst[0] = 0;
            return false;
        }
        const size_t len = escape ? 1 : Utf8Length(cp);
        if (out + len > dstBytes - 1) {
            dst[0] = 0;
            return false;
        }
        if (escape)
            dst[out] = static_cast<char>(cp - kEscapeBase);
        else
            PutUtf8(cp, dst + out);
        out += len;
        i += units;
    }
    dst[out] = 0;
    return true;
}

std::u16string PathToWideString(const char* path)
{
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(path ? path : "");
    DecodePath(s, std::char_traits<char>::length(reinterpret_cast<const char*>(s)), [&](char32_t cp) {
        if (cp >= 0x10000) {
            out += static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<WCHAR>(cp);
        }
    });
    return out;
}

bool WideToPathString(const WCHAR* path, std::string* out)
{
    // Escapes take one byte and a pair four, so only a lone non-escape surrogate makes this fail.
    std::string buffer(WideLength(path) * 3 + 1, '\0');
    if (!WideToPath(path, buffer.data(), buffer.size())) {
        out->clear();
        return false;
    }
    // No escape or encoded code point is a zero byte, so the terminator gives the full length.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    *out = std::move(buffer);
    return true;
}

int CompareWide(const WCHAR* a, const WCHAR* b)
{
    a = a ? a : u"";
    b = b ? b : u"";
    while (*a && *a == *b) ++a, ++b;
    // Null compares as empty; the order is by unsigned code unit.
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

int CompareWideNoCase(const WCHAR* a, const WCHAR* b)
{
    a = a ? a : u"";
    b = b ? b : u"";
    while (*a && FoldCase(*a) == FoldCase(*b)) ++a, ++b;
    // The folded units decide: "b" versus "A" compares 'b' with 'a' and gives 1.
    const WCHAR x = FoldCase(*a), y = FoldCase(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace zuvst::platform
