#include "zuvstwrap/server/command_line.h"

#include "platform/text.h"

namespace zuvst {

namespace {

bool IsDelimiter(WCHAR c) { return c == u'-' || c == u'/'; }

// wcstok over "-/" on one element: skips leading delimiters, returns the token's start (null when there is
// none) and writes a terminator over the first delimiter after it.
WCHAR* CutToken(std::u16string& element)
{
    WCHAR* p = element.data();
    while (*p && IsDelimiter(*p)) ++p;
    if (!*p) return nullptr;
    WCHAR* token = p;
    while (*p && !IsDelimiter(*p)) ++p;
    if (*p) *p = 0;
    return token;
}

} // namespace

CommandLineArgs MakeCommandLineArgs(int argc, char** argv)
{
    CommandLineArgs args;
    for (int i = 0; i < argc; ++i) args.elements.push_back(platform::Utf8ToWideString(argv[i]));
    return args;
}

int FindOption(CommandLineArgs& args, const WCHAR* name)
{
    for (size_t i = 1; i < args.elements.size(); ++i) {
        std::u16string& element = args.elements[i];
        const WCHAR* token = CutToken(element);
        if (!token || token == element.data()) continue; // no token, or a value: it had no leading delimiter
        if (platform::CompareWideNoCase(token, name) == 0) return int(i);
    }
    return 0;
}

const WCHAR* GetOptionValue(CommandLineArgs& args, const WCHAR* name)
{
    if (args.elements.empty()) return nullptr;
    const size_t i = size_t(FindOption(args, name)) + 1;
    if (i < 2 || i >= args.elements.size()) return nullptr;
    std::u16string& element = args.elements[i];
    const WCHAR* token = CutToken(element);
    return token && token == element.data() ? element.c_str() : nullptr;
}

} // namespace zuvst
