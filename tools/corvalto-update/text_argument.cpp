#include "text_argument.h"

#include <corvalto/file.h>

namespace corvalto::tool {

Result<std::string> load_text_argument(std::string_view arg)
{
    if (!arg.starts_with('@'))
        return std::string(arg);
    // A key or a signature is a line or two: a file past this is not one.
    constexpr size_t max_bytes = 1 << 20;
    auto const path = std::string(arg.substr(1));
    auto text = read_file(path, max_bytes + 1);
    if (!text)
        return fail(path + ": " + text.error().message);
    if (text->size() > max_bytes)
        return fail(path + ": the file is larger than 1 MiB");
    if (text->ends_with('\n')) {
        text->pop_back();
        if (text->ends_with('\r'))
            text->pop_back();
    }
    return text;
}

}
