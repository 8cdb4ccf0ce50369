#pragma once

#include <archive.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

namespace corvalto::updater::install {

// The gzip layer under the tar reader: zlib checks what libarchive's own gzip
// filter does not (the CRC-32 and length of each member), so a corrupt package
// is refused instead of being installed. Members follow one another; anything
// else after the last one is ignored.
class GzipStream {
public:
    explicit GzipStream(std::span<uint8_t const> input);
    ~GzipStream();
    GzipStream(GzipStream const&) = delete;
    GzipStream& operator=(GzipStream const&) = delete;

    // Why the stream broke, once it has.
    std::optional<std::string> const& error() const { return m_error; }
    // How much of the input has been taken so far.
    uint64_t bytes_read() const { return uint64_t(m_stream.next_in - m_input.data()); }

    // libarchive's read callback, with the stream as its client data.
    static la_ssize_t read(struct archive* archive, void* self, void const** buffer);

private:
    la_ssize_t inflate_some();
    std::string describe(int status) const;
    la_ssize_t set_error(std::string text);

    std::span<uint8_t const> m_input;
    std::vector<Bytef> m_output;
    z_stream m_stream {};
    bool m_ready { false };
    bool m_finished { false };
    std::optional<std::string> m_error;
};

}
