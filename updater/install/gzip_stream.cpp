#include "updater/install/gzip_stream.h"

#include "corvalto/error.h"

#include <cerrno>
#include <string_view>
#include <utility>

namespace corvalto::updater::install {

GzipStream::GzipStream(std::span<uint8_t const> input)
    : m_input(input)
    , m_output(1 << 20)
{
    m_stream.next_in = const_cast<Bytef*>(input.data());
    m_stream.avail_in = uInt(input.size());
    // 16 + 15: a gzip wrapper around a deflate stream with a 32 KiB window.
    m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
}

GzipStream::~GzipStream()
{
    if (m_ready)
        inflateEnd(&m_stream);
}

la_ssize_t GzipStream::read(struct archive* archive, void* self, void const** buffer)
{
    auto& stream = *static_cast<GzipStream*>(self);
    auto const produced = stream.inflate_some();
    if (produced < 0) {
        archive_set_error(archive, -1, "%s", stream.m_error->c_str());
        return ARCHIVE_FATAL;
    }
    *buffer = stream.m_output.data();
    return produced;
}

// Fills the output buffer; its length, 0 at the end, -1 on failure.
la_ssize_t GzipStream::inflate_some()
{
    if (!m_ready)
        return set_error("gzip decompressor could not start");
    m_stream.next_out = m_output.data();
    m_stream.avail_out = uInt(m_output.size());
    while (m_stream.avail_out > 0 && !m_finished) {
        int const status = inflate(&m_stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            // Another member may follow; anything else after the end is ignored.
            if (m_stream.avail_in >= 2 && m_stream.next_in[0] == 0x1f && m_stream.next_in[1] == 0x8b)
                inflateReset(&m_stream);
            else
                m_finished = true;
            continue;
        }
        if (status == Z_BUF_ERROR && m_stream.avail_in == 0)
            return set_error("truncated gzip input");
        if (status != Z_OK)
            return set_error(describe(status));
    }
    return la_ssize_t(m_output.size() - m_stream.avail_out);
}

std::string GzipStream::describe(int status) const
{
    std::string_view const message = m_stream.msg ? m_stream.msg : "";
    if (status == Z_MEM_ERROR)
        return os_error_text(ENOMEM);
    if (message == "incorrect data check" || message == "incorrect length check")
        return "corrupt gzip stream does not have a matching checksum";
    if (message.starts_with("incorrect header check") || message.starts_with("unknown") || message == "header crc mismatch")
        return "invalid gzip header";
    return "corrupt deflate stream";
}

la_ssize_t GzipStream::set_error(std::string text)
{
    m_error = std::move(text);
    return -1;
}

}
