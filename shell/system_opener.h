#pragma once

#include <string>

namespace corvalto::shell {

// Hands a web address to the user's default browser.
class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // Starts the opener and returns at once; the outcome is not observed.
    virtual void open(std::string const& address) = 0;
};

// `xdg-open ADDRESS`, found on PATH, inheriting the program's streams and
// environment. Not waited for; the main loop reaps the child. Main thread.
class XdgOpener final : public SystemOpener {
public:
    void open(std::string const& address) override;
};

}
