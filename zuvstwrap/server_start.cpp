/*
 * Derives the server's per-process class identifier, and writes and reads its command line. The
 * launcher builds the line with BuildServerCommandLine and the server splits what it receives with
 * SplitCommandLine. The quotes the builder puts around a path with blanks, the vendor and the
 * product are the ones the splitter removes.
 */
#include "zuvstwrap/server_start.h"

namespace zuvst {

const CLSID CLSID_ZuVstServerBase {0x6D3F1A28, 0xE9B4, 0x47C1, {0x8A, 0x5D, 0x3C, 0x72, 0xB9, 0x0E, 0x14, 0xAF}};

CLSID ServerClassId(uint32_t pid)
{
    CLSID id = CLSID_ZuVstServerBase;
    // Two different process ids give two different identifiers, and pid 0 gives the base
    // identifier itself.
    id.Data1 ^= pid;
    return id;
}

std::u16string BuildServerCommandLine(const std::u16string& serverPath, const std::u16string& eventName,
                                      const WCHAR* vendor, const WCHAR* product)
{
    // A path with blanks is quoted, or it would split into several elements.
    std::u16string line = serverPath.find(u' ') == std::u16string::npos ? serverPath : u"\"" + serverPath + u"\"";
    line += u" -Event " + eventName;
    if (vendor) line += u" -Vendor \"" + std::u16string(vendor) + u"\"";
    if (product) line += u" -Product \"" + std::u16string(product) + u"\"";
    return line;
}

std::vector<std::u16string> SplitCommandLine(const std::u16string& line)
{
    std::vector<std::u16string> out;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string element;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            if (line[i] == u'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == u'\\') ++slashes, ++i;
                // A run of backslashes before a quote is halved. An even run leaves the quote to
                // toggle quoting on the next pass, and an odd run makes it a literal quote, so
                // a\\\"b becomes a\"b.
                if (i < n && line[i] == u'"') {
                    element.append(slashes / 2, u'\\');
                    if (slashes % 2) {
                        element += u'"';
                        ++i;
                    }
                } else
                    element.append(slashes, u'\\');
                continue;
            }
            if (line[i] == u'"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            element += line[i++];
        }
        // An element made only of two quotes is still kept, as an empty string.
        out.push_back(element);
    }
    return out;
}

} // namespace zuvst
