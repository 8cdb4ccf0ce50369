#pragma once

#include <corvalto/error.h>
#include <string>
#include <string_view>

namespace corvalto::tool {

// A text argument: the text itself, or "@PATH" to read it from a file.
// One trailing line break ("\n" or "\r\n") is removed from a file: editors
// and `base64 -w0 f; echo` leave one, and a base64 text can never end in
// one. Anything beyond that single line break is kept, so stray content still
// shows up as an error of the text itself.
Result<std::string> load_text_argument(std::string_view arg);

}
