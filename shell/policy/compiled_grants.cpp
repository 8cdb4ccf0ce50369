// The grants of one build of the program. Kept apart from access_policy.cpp
// so that each program variant compiles this file with its own generated
// document (its own Site host): an executable that defines
// compiled_capability_document() itself never pulls this member out of the
// corvalto_policy archive.
#include "shell/policy/access_policy.h"

#include <shell/policy/grants_document.h>

namespace corvalto::shell::policy {

std::string_view compiled_capability_document()
{
    return grants_document;
}

}
