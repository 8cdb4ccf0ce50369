#pragma once

#include <corvalto/error.h>

#include <cstddef>
#include <string>

namespace corvalto {

// The contents of the open file `fd` from where it stands to its end, at most
// `max_bytes` of them: the rest stays unread. A caller that refuses a longer
// file asks for one byte more than it takes and checks the size.
Result<std::string> read_all(int fd, size_t max_bytes);

// The same for the file at `path`, opened for reading alone. A failure is the
// system's text (os_error_text), without the path.
Result<std::string> read_file(std::string const& path, size_t max_bytes);

}
