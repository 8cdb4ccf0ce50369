#pragma once

// The calling contract between the page bridge and the program's dispatch:
// plain C++, no toolkit, so the program's commands build and test without a
// window.

#include "shell/policy/access_policy.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvalto::shell::bridge {

// Carries one answer back to the calling page. Main thread only; the first
// answer counts and later ones are dropped, so a call is answered once at
// most.
class Responder {
public:
    virtual ~Responder() = default;
    // Success: the page's promise resolves with this value.
    virtual void respond(nlohmann::json value) = 0;
    // Failure: the page's promise is rejected with this value as its reason
    // (the program always passes a JSON string).
    virtual void reject(nlohmann::json value) = 0;
};

// One call from a page that passed the access policy.
struct Invocation {
    std::string command; // exactly as the page sent it
    nlohmann::json args; // ignored by this program's commands
    std::shared_ptr<Responder> responder;
    std::vector<policy::GrantEntry> grants; // the entries that admitted the call
};

enum class Dispatch { Taken,
    NotTaken };

// The program's single dispatch function. Called on the main thread for
// every call that passed the policy; NotTaken makes the bridge answer
// "Command <name> not found".
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual Dispatch dispatch(Invocation invocation) = 0;
};

inline std::string not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

}
