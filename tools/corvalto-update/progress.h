#pragma once

// A one-line display of long work on a package (its download, its
// unpacking), on a terminal only.

#include "updater/install/unpack.h"
#include "updater/updater.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace corvalto::tool {

// Shows bytes done, the total when known, the rate and the time left on one
// line of `stream` after `label`, redrawn at most five times a second and
// once more at the end, which ends the line. When `stream` is not a terminal
// it writes nothing at all, so logs and scripts see no change.
class ProgressLine {
public:
    ProgressLine(std::FILE* stream, char const* label);
    ~ProgressLine() { end(); }
    ProgressLine(ProgressLine const&) = delete;
    ProgressLine& operator=(ProgressLine const&) = delete;

    // The observers to hand to the download; they refer to this object.
    updater::ProgressObserver observer();
    updater::FinishObserver finisher();
    // The observer to hand to the unpacking of a package of `package_bytes`.
    updater::install::UnpackObserver unpack_observer(uint64_t package_bytes);

    // Draws the last state and ends the line, once; nothing when nothing was
    // drawn. Call it before a failure's message, which must stand on its own line.
    void end();

private:
    using Clock = std::chrono::steady_clock;
    void advance(uint64_t done, std::optional<uint64_t> total);
    void draw(bool final);

    std::FILE* m_stream;
    char const* m_label;
    bool m_enabled;
    bool m_drawn = false;
    bool m_ended = false;
    uint64_t m_done = 0;
    std::optional<uint64_t> m_total;
    std::optional<uint64_t> m_entries; // unpacking only
    Clock::time_point m_start;
    Clock::time_point m_last_draw;
};

}
