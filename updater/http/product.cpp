#include "updater/http/product.h"

namespace corvalto::updater {

char const* product_token_c_str()
{
    return product_token.data();
}

}
