#include "shell/web_request.h"

#include <webkit2/webkit2.h>

namespace corvalto::shell {

std::string request_initiator(WebKitURIRequest* request)
{
    auto* headers = webkit_uri_request_get_http_headers(request);
    if (!headers)
        return {};
    for (auto const* name : { "Referer", "Origin" })
        if (auto const* value = soup_message_headers_get_one(headers, name))
            return value;
    return {};
}

}
