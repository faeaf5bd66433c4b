#include <gtest/gtest.h>

#include "platform/text.h"

using namespace zuvst::platform;

struct Utf8ToWideCase {
    const char* input;
    size_t srcMax;
    size_t dstUnits;
    std::u16string expected;
};

TEST(Text, Utf8ToWideCutsAndReplaces)
{
    const Utf8ToWideCase cases[] = {
        {"abc", 100, 10, u"abc"},
        {"abcdef", 100, 4, u"abc"},                       // cut to capacity - 1
        {"abcdef", 2, 10, u"ab"},                         // never read past srcMax
        {"\xC3\xA9t\xC3\xA9", 100, 10, u"\u00E9t\u00E9"}, // two-byte sequences
        {"\xF0\x9F\x8E\xB5x", 100, 10, u"\U0001F3B5x"},   // a pair from one four-byte sequence
        {"a\xF0\x9F\x8E\xB5", 100, 3, u"a"},              // a pair that does not fit is left out whole
        {"\xFF"
         "a",
         100, 10, u"\uFFFDa"}, // invalid byte
        {"\xE2\x82"
         "a",
         100, 10, u"\uFFFDa"},                            // truncated sequence
        {"\xC0\xAF", 100, 10, u"\uFFFD\uFFFD"},           // overlong form
        {"\xED\xA0\x80", 100, 10, u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xE2\x82", 2, 10, u"\uFFFD"},                   // sequence cut by srcMax
        {"", 100, 1, u""},
    };
    for (const auto& c : cases) {
        char16_t out[16];
        std::fill(std::begin(out), std::end(out), u'#');
        Utf8ToWide(c.input, c.srcMax, out, c.dstUnits);
        EXPECT_EQ(std::u16string(out), c.expected) << c.input;
    }
}

struct WideToUtf8Case {
    std::u16string input;
    size_t dstBytes;
    std::string expected;
};

TEST(Text, WideToUtf8CutsWholeSequences)
{
    const WideToUtf8Case cases[] = {
        {u"abc", 10, "abc"},
        {u"abcdef", 4, "abc"},
        {u"a\u00E9", 3, "a"}, // the two-byte sequence does not fit
        {u"a\u00E9", 4, "a\xC3\xA9"},
        {u"\U0001F3B5", 5, "\xF0\x9F\x8E\xB5"},
        {u"\U0001F3B5", 4, ""},
        {std::u16string(1, u'\xD800') + u"x", 10, "\xEF\xBF\xBDx"}, // lone high surrogate
        {std::u16string(1, u'\xDC00'), 10, "\xEF\xBF\xBD"},         // lone low surrogate
    };
    for (const auto& c : cases) {
        char out[16];
        std::fill(std::begin(out), std::end(out), '#');
        WideToUtf8(c.input.c_str(), out, c.dstBytes);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST(Text, Comparisons)
{
    EXPECT_EQ(CompareWide(u"abc", u"abc"), 0);
    EXPECT_LT(CompareWide(u"abc", u"abd"), 0);
    EXPECT_NE(CompareWide(u"ABC", u"abc"), 0);
    EXPECT_EQ(CompareWideNoCase(u"WNASPI32.DLL", u"wnaspi32.dll"), 0);
    EXPECT_NE(CompareWideNoCase(u"wnaspi32.dl", u"wnaspi32.dll"), 0);
}

// File names are bytes: every byte string comes back whole through UTF-16, and one that does not fit is
// refused rather than cut into another name.
TEST(Text, PathsRoundTripEveryByte)
{
    const std::string cases[] = {
        "/usr/lib/vst/MVerb-vst.so",
        "caf\xe9.so",
        "\xff\xfe",
        "\xed\xb2\x80", // encoded U+DC80 is not valid UTF-8
        "\xef\xbf\xbd literal replacement",
        "\xf0\x9f\x8e\xb5 note",
        "\xe2\x82",
        "a\x80"
        "b\xc3",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const std::u16string wide = PathToWideString(path.c_str());
        std::string back;
        ASSERT_TRUE(WideToPathString(wide.c_str(), &back));
        EXPECT_EQ(back, path);
        WCHAR units[512];
        ASSERT_TRUE(PathToWide(path.c_str(), units, 512));
        EXPECT_EQ(std::u16string(units), wide);
        // Shown to people, an escape is U+FFFD.
        const std::string shown = WideToUtf8String(wide.c_str());
        if (path == "caf\xe9.so") {
            EXPECT_EQ(shown, "caf\xef\xbf\xbd.so");
        }
    }
    EXPECT_EQ(PathToWideString("caf\xe9"), u"caf\xDCE9");
    // Too long for the buffer: refused, never cut.
    WCHAR small[4];
    EXPECT_FALSE(PathToWide("abcd", small, 4));
    EXPECT_EQ(small[0], 0);
    EXPECT_TRUE(PathToWide("abc", small, 4));
    char bytes[4];
    EXPECT_FALSE(WideToPath(u"ab\xe9", bytes, 4)); // é takes two bytes
    EXPECT_EQ(bytes[0], 0);
    EXPECT_TRUE(WideToPath(u"ab\xDCE9", bytes, 4));
    EXPECT_EQ(std::string(bytes), "ab\xe9");
    // A lone surrogate that is no escape names no file.
    std::string out = "x";
    EXPECT_FALSE(WideToPathString(u"a\xD800"
                                  "b",
                                  &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(WideToPathString(u"a\xDC10", &out));
}
