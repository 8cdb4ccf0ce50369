#include "updater/http/url.h"

#include <curl/curl.h>
#include <memory>

namespace corvalto::updater::http {

Result<std::string> normalize_url(std::string_view text)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url)
        return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    // The text goes to curl as a C string: an embedded NUL would silently cut it.
    if (text.find('\0') != std::string_view::npos)
        return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    std::string owned(text);
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    char* serialised = nullptr;
    if (auto code = curl_url_get(url.get(), CURLUPART_URL, &serialised, 0); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    std::string result(serialised);
    curl_free(serialised);
    return result;
}

}
