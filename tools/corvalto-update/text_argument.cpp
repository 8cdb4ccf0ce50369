#include "text_argument.h"

#include <cerrno>
#include <cstdio>

namespace corvalto::tool {

namespace {

// Reads a whole (small) file as text.
Result<std::string> read_text_file(std::string const& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return fail_os(errno);
    std::string text;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error)
        return fail_os(read_error);
    return text;
}

}

Result<std::string> load_text_argument(std::string_view arg)
{
    if (!arg.starts_with('@'))
        return std::string(arg);
    auto text = read_text_file(std::string(arg.substr(1)));
    if (!text)
        return fail(std::string(arg.substr(1)) + ": " + text.error().message);
    if (text->ends_with('\n')) {
        text->pop_back();
        if (text->ends_with('\r'))
            text->pop_back();
    }
    return text;
}

}
