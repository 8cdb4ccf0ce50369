#pragma once

#include <string_view>

namespace corvalto::shell {

// The private scheme and host from which the shell serves its embedded pages:
// the local origin "corvalto://localhost". The scheme serves that host alone.
inline constexpr std::string_view local_scheme = "corvalto";
inline constexpr std::string_view local_host = "localhost";
inline constexpr std::string_view local_origin = "corvalto://localhost";

// The start page's address.
inline constexpr std::string_view start_address = "corvalto://localhost/index.html";

// The host name under which the shell would serve its embedded pages over
// http(s). It never does (the private scheme above serves them), but the
// navigation guard admits the name so that both ways of serving stay valid.
// An ".invalid" name never resolves (RFC 6761), so no server anywhere, on
// this machine or another, can answer for it.
inline constexpr std::string_view local_http_host = "corvalto.invalid";

}
