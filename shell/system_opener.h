#pragma once

#include "shell/graphics.h"

#include <span>
#include <string>
#include <vector>

namespace corvalto::shell {

// Hands a web address to the user's default browser.
class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // Starts the opener and returns at once; the outcome is not observed.
    virtual void open(std::string const& address) = 0;
};

// `xdg-open ADDRESS`, found on PATH, inheriting the program's streams and
// environment, except `restored`: what the program set for itself alone (the
// GL switches) is put back as it was, so the browser starts as it would from
// anywhere else. Not waited for; the main loop reaps the child. Main thread.
class XdgOpener final : public SystemOpener {
public:
    explicit XdgOpener(std::span<EnvironmentVariable const> restored = {});
    void open(std::string const& address) override;

private:
    std::vector<EnvironmentVariable> m_restored;
};

}
