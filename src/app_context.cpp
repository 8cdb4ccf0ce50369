#include "src/app_context.h"

#include "src/program_data.h"

namespace corvalto {

Result<AppContext> build_app_context()
{
    AppContext context;
    context.settings = TRY(compiled_settings());
    context.assets = program_assets();
    context.package = {
        .product_name = context.settings.product_name,
        .version = TRY(updater::Version::parse(context.settings.version_text)),
        .authors = context.settings.authors,
        .description = context.settings.description,
        .package_name = context.settings.package_name,
    };
    context.window_icon = program_window_icon();
    return context;
}

std::string user_agent(std::string_view version_text)
{
    return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
           "Version/18.0 Safari/605.1.15 CorvaltoDesktop/"
        + std::string(version_text);
}

}
