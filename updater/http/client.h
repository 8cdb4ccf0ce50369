#pragma once

#include <chrono>
#include <corvalto/error.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalto::updater::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure while reading a body that has begun to arrive (connection lost,
// body shorter than announced, broken chunked encoding).
inline constexpr std::string_view body_error_message = "request or response body error";

// A request that failed before an answer arrived: no connection, name
// resolution, TLS handshake or certificate, refused redirect.
std::string send_error_message(std::string_view url);

// The first field of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(Headers const& headers, std::string_view name);

// The fields with "Accept: `accept`" added, unless they already name an Accept.
Headers with_default_accept(Headers headers, std::string_view accept);

// The status line and header fields of the final answer (after redirects).
struct ResponseHead {
    long status = 0;
    Headers headers;

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    bool is_success() const { return status >= 200 && status <= 299; }
};

enum class BodyAction {
    Read,
    Skip, // the body is not read; the connection is dropped
};

// How long a request may go without receiving anything before it fails.
inline constexpr std::chrono::seconds default_idle_timeout { 120 };

// The most body bytes a request reads, and the failure of one with more.
struct BodyLimit {
    uint64_t bytes = 0;
    std::string message;
};

struct ClientOptions {
    // A PEM file trusted in addition to the system's certificate store.
    std::optional<std::string> extra_ca_file;
    // Connecting, waiting for the answer and every pause within its body
    // each get this long (a pause after data up to about five seconds more:
    // libcurl measures the speed over its last few seconds); the request as
    // a whole has no time limit. Whole seconds, as libcurl counts them.
    std::chrono::seconds idle_timeout = default_idle_timeout;
    // A body that is read may not exceed it: a Content-Length above it fails
    // before the body, and a body growing past it fails at the piece that
    // would pass it, which is never handed on.
    std::optional<BodyLimit> body_limit {};
};

// One HTTPS request over its own libcurl easy handle, so nothing (connection,
// TLS session, cookies) is shared with any other request. Certificates and
// host names are always verified; only https is spoken, also after a
// redirect; no total time limit, but a server that goes silent for the idle
// timeout fails the request. Safe to use on any thread; a client belongs to one
// thread at a time.
class Client {
public:
    using HeadHandler = std::function<BodyAction(ResponseHead const&)>;
    using PieceHandler = std::function<Result<void>(std::span<uint8_t const>)>;

    static Result<Client> create(ClientOptions const& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends one GET without a body. `on_head` sees the final answer's head
    // and decides whether its body is read; `on_piece` then gets each piece
    // of the body as it arrives (a failure it returns ends the request with
    // that failure), within the body limit. Returns the head once the body
    // is complete or skipped.
    Result<ResponseHead> get(std::string const& url, Headers const& headers,
        HeadHandler const& on_head, PieceHandler const& on_piece);

private:
    struct Handle;
    explicit Client(std::unique_ptr<Handle>);
    std::unique_ptr<Handle> m_handle;
};

}
