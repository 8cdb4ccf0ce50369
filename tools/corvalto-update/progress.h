#pragma once

// A one-line display of a package arriving, on a terminal only.

#include "updater/updater.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace corvalto::tool {

// Shows bytes received, the announced total, the rate and the time left on
// one line of `stream`, redrawn at most five times a second and once more
// when the body has arrived, which ends the line. When `stream` is not a
// terminal it writes nothing at all, so logs and scripts see no change.
class DownloadProgress {
public:
    explicit DownloadProgress(std::FILE* stream);
    ~DownloadProgress() { end(); }
    DownloadProgress(DownloadProgress const&) = delete;
    DownloadProgress& operator=(DownloadProgress const&) = delete;

    // The observers to hand to the download; they refer to this object.
    updater::ProgressObserver observer();
    updater::FinishObserver finisher();

    // Draws the last state and ends the line, once; nothing when nothing was
    // drawn. Call it before a failure's message, which must stand on its own line.
    void end();

private:
    using Clock = std::chrono::steady_clock;
    void received(size_t piece, std::optional<uint64_t> total);
    void draw(bool final);

    std::FILE* m_stream;
    bool m_enabled;
    bool m_drawn = false;
    bool m_ended = false;
    uint64_t m_received = 0;
    std::optional<uint64_t> m_total;
    Clock::time_point m_start;
    Clock::time_point m_last_draw;
};

}
