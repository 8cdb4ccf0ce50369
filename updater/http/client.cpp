#include "updater/http/client.h"

#include "updater/http/content_length.h"
#include "updater/http/product.h"

#include <cerrno>
#include <corvalto/ascii.h>
#include <corvalto/file.h>
#include <curl/curl.h>
#include <mutex>
#include <new>

namespace corvalto::updater::http {

namespace {

// curl_global_init is not safe to race with itself; every thread that
// builds a client goes through here first.
void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines end in CR LF; names and values lose the spaces around them.
std::string_view trim_header(std::string_view text)
{
    return trim(text, " \t\r\n");
}

// A certificate bundle to trust, whole: a cut one would lose certificates.
Result<std::string> read_certificates(std::string const& path)
{
    constexpr size_t max_bytes = 64 << 20;
    auto text = read_file(path, max_bytes + 1);
    if (!text)
        return fail(path + ": " + text.error().message);
    if (text->size() > max_bytes)
        return fail(path + ": the file is larger than 64 MiB");
    return text;
}

// What one transfer has seen so far; the curl callbacks write into it.
struct Transfer {
    CURL* curl = nullptr;
    Client::HeadHandler const* on_head = nullptr;
    Client::PieceHandler const* on_piece = nullptr;
    ResponseHead head;
    BodyLimit const* body_limit = nullptr;
    uint64_t body_bytes = 0;
    bool head_delivered = false;
    bool body_skipped = false;
    std::optional<Error> piece_error;
};

// Whether curl is about to follow this answer instead of returning it: an
// interim 1xx, or a redirect carrying a Location (curl follows every 3xx
// except 304 when it has one).
bool is_intermediate(ResponseHead const& head)
{
    if (head.status >= 100 && head.status <= 199)
        return true;
    return head.status >= 300 && head.status <= 399 && head.status != 304 && head.header("Location").has_value();
}

size_t on_header_line(char* data, size_t size, size_t count, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    size_t length = size * count;
    std::string_view line(data, length);
    if (transfer.head_delivered)
        return length; // trailer fields of a chunked body
    if (line.starts_with("HTTP/")) {
        transfer.head = {};
        return length;
    }
    if (trim_header(line).empty()) {
        curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.head.status);
        if (is_intermediate(transfer.head))
            return length;
        transfer.head_delivered = true;
        try {
            if ((*transfer.on_head)(transfer.head) == BodyAction::Skip) {
                transfer.body_skipped = true;
                return 0; // ends the transfer before any of the body is read
            }
            if (transfer.body_limit) {
                auto field = transfer.head.header("Content-Length");
                auto announced = field ? parse_content_length(*field) : std::nullopt;
                if (announced && *announced > transfer.body_limit->bytes) {
                    transfer.piece_error = Error { transfer.body_limit->message };
                    return 0;
                }
            }
        } catch (std::bad_alloc const&) {
            transfer.piece_error = Error { os_error_text(ENOMEM) };
            return 0;
        }
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length; // an obsolete folded line; nothing here reads those
    transfer.head.headers.emplace_back(std::string(trim_header(line.substr(0, colon))), std::string(trim_header(line.substr(colon + 1))));
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    size_t length = size * count;
    if (transfer.body_limit && length > transfer.body_limit->bytes - transfer.body_bytes) {
        transfer.piece_error = Error { transfer.body_limit->message };
        return 0;
    }
    transfer.body_bytes += length;
    try {
        auto stored = (*transfer.on_piece)({ reinterpret_cast<uint8_t const*>(data), length });
        if (!stored) {
            transfer.piece_error = std::move(stored).error();
            return 0;
        }
    } catch (std::bad_alloc const&) {
        transfer.piece_error = Error { os_error_text(ENOMEM) };
        return 0;
    }
    return length;
}

bool is_valid_header_text(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}

struct Client::Handle {
    CURL* curl = nullptr;
    std::optional<BodyLimit> body_limit;
    ~Handle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

std::string send_error_message(std::string_view url)
{
    return "error sending request for url (" + std::string(url) + ")";
}

std::optional<std::string_view> find_header(Headers const& headers, std::string_view name)
{
    for (auto const& [field, value] : headers)
        if (ascii_iequals(field, name))
            return value;
    return std::nullopt;
}

Headers with_default_accept(Headers headers, std::string_view accept)
{
    if (!find_header(headers, "Accept"))
        headers.emplace_back("Accept", std::string(accept));
    return headers;
}

Client::Client(std::unique_ptr<Handle> handle)
    : m_handle(std::move(handle))
{
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions const& options)
{
    ensure_curl_initialised();
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl)
        return fail("error building the HTTP client");
    CURL* curl = handle->curl;
    handle->body_limit = options.body_limit;

    auto set = [&](CURLcode code) -> Result<void> {
        if (code != CURLE_OK)
            return fail(std::string("error building the HTTP client: ") + curl_easy_strerror(code));
        return {};
    };
    // Worker threads: no SIGALRM-based name resolution timeouts.
    TRY(set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https")));
    TRY(set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https")));
    TRY(set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_USERAGENT, product_token_c_str())));
    TRY(set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L)));
    // A proxy from the surroundings answers CONNECT with a head of its own;
    // only the server's heads may reach the header callback.
    TRY(set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)));
    // Connecting (TCP and TLS) gets the idle timeout rather than curl's own
    // 300 s. Afterwards a transfer slower than a byte a second for as long
    // fails: curl measures the speed over its last few seconds, so silence
    // after data is noticed up to about five seconds later than that.
    auto const idle = long(options.idle_timeout.count());
    TRY(set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idle)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L)));
    TRY(set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle)));

    if (options.extra_ca_file) {
        // CURLOPT_CAINFO would replace the system store; the extra
        // certificate is trusted alongside it instead.
        std::string bundle;
        char* system_bundle = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle) {
            if (auto text = read_certificates(system_bundle))
                bundle = std::move(*text) + "\n";
        }
        bundle += TRY(read_certificates(*options.extra_ca_file));
        curl_blob blob { bundle.data(), bundle.size(), CURL_BLOB_COPY };
        TRY(set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob)));
    }
    return Client(std::move(handle));
}

Result<ResponseHead> Client::get(std::string const& url, Headers const& headers,
    HeadHandler const& on_head, PieceHandler const& on_piece)
{
    CURL* curl = m_handle->curl;

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
    for (auto const& [name, value] : headers) {
        if (name.empty() || !is_valid_header_text(name) || !is_valid_header_text(value) || name.find(':') != std::string::npos)
            return fail("invalid HTTP header: " + name);
        // "Name;" is curl's way of sending a field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        auto* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended)
            return fail(os_error_text(ENOMEM));
        header_list.release();
        header_list.reset(appended);
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.on_head = &on_head;
    transfer.on_piece = &on_piece;
    transfer.body_limit = m_handle->body_limit ? &*m_handle->body_limit : nullptr;

    // A setting curl refuses (an address longer than it takes, no memory)
    // fails the request before anything is sent.
    bool ready = true;
    for (CURLcode const set : { curl_easy_setopt(curl, CURLOPT_URL, url.c_str()),
             curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get()),
             curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line),
             curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer),
             curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece),
             curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) })
        ready = ready && set == CURLE_OK;
    CURLcode const code = ready ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    // The list dies with this call; the handle must not keep pointing at it.
    // Clearing a setting cannot fail.
    (void)curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (!ready)
        return fail(send_error_message(url));

    if (transfer.piece_error)
        return std::unexpected(std::move(*transfer.piece_error));
    if (!transfer.head_delivered)
        return fail(send_error_message(url));
    if (code != CURLE_OK && !transfer.body_skipped)
        return fail(std::string(body_error_message));
    return std::move(transfer.head);
}

}
