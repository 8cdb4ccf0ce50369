// The settings document of one build of the program. Kept apart from
// settings.cpp so that each program variant compiles this file with its own
// generated document: an executable that defines compiled_settings() itself
// never pulls this member out of the corvalto_settings archive.
#include <corvalto/settings.h>
#include <corvalto/settings_document.h>

namespace corvalto {

Result<Settings> compiled_settings()
{
    return parse_settings(settings_document);
}

}
