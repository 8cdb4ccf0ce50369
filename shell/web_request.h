#pragma once

#include <string>

typedef struct _WebKitURIRequest WebKitURIRequest;

namespace corvalto::shell {

// The document that started a request, as the request names it: its Referer,
// else its Origin (a form post's); empty when it names none. The engine sets
// both; a page can only leave them out.
std::string request_initiator(WebKitURIRequest*);

}
