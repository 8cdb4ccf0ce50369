/*
 * Turns byte counts from a download or an unpacking into one terminal line. The observers capture
 * this object, so it must outlive them. Both feed advance, which stores the state and limits how
 * often draw runs, until end draws once more and closes the line.
 */
#include "progress.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unistd.h>

namespace corvalto::tool {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(200);

std::string size_text(double bytes)
{
    static constexpr char const* units[] = { "B", "KiB", "MiB", "GiB", "TiB" };
    size_t unit = 0;
    // The bound on unit keeps huge sizes in TiB; 1536 bytes become "1.5 KiB".
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration_text(double seconds)
{
    // Adding 0.5 rounds to the nearest second: 59.6 gives "1:00", and 3725 gives "1:02:05".
    auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}

ProgressLine::ProgressLine(std::FILE* stream, char const* label)
    : m_stream(stream)
    , m_label(label)
    , m_enabled(::isatty(::fileno(stream)) == 1)
    , m_start(Clock::now())
{
}

updater::ProgressObserver ProgressLine::observer()
{
    // A download reports the size of each piece, so it is added here; unpacking reports a running
    // total.
    return [this](size_t piece, std::optional<uint64_t> total) { advance(m_done + piece, total); };
}

updater::FinishObserver ProgressLine::finisher()
{
    return [this] { end(); };
}

updater::install::UnpackObserver ProgressLine::unpack_observer(uint64_t package_bytes)
{
    return [this, package_bytes](uint64_t entries, uint64_t package_bytes_read) {
        m_entries = entries;
        advance(package_bytes_read, package_bytes);
    };
}

void ProgressLine::advance(uint64_t done, std::optional<uint64_t> total)
{
    // Stored before the early returns, so the final draw shows the latest counts even if their
    // redraw was skipped.
    m_done = done;
    m_total = total;
    if (!m_enabled || m_ended)
        return;
    auto now = Clock::now();
    if (m_drawn && now - m_last_draw < redraw_interval)
        return;
    m_last_draw = now;
    draw(false);
}

void ProgressLine::end()
{
    // The destructor calls this again after an explicit call; m_ended makes that harmless.
    if (!m_enabled || m_ended || !m_drawn)
        return;
    m_ended = true;
    draw(true);
    std::fputc('\n', m_stream);
    std::fflush(m_stream);
}

void ProgressLine::draw(bool final)
{
    double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    // An average since construction, not the current speed.
    double rate = seconds > 0 ? double(m_done) / seconds : 0;
    std::string line = std::string(m_label) + ": ";
    if (m_entries)
        line += std::to_string(*m_entries) + (*m_entries == 1 ? " entry, " : " entries, ");
    line += size_text(double(m_done));
    if (m_total && *m_total > 0) {
        line += " of " + size_text(double(*m_total));
        char percent[16];
        std::snprintf(percent, sizeof percent, " (%.0f%%)", std::min(100.0, 100.0 * double(m_done) / double(*m_total)));
        line += percent;
    }
    line += ", " + size_text(rate) + "/s";
    // With 30 of 90 MiB done in 10 seconds, the rate is 3 MiB/s and "0:20 left" is shown.
    // Requiring total above done keeps the unsigned subtraction from wrapping.
    if (final)
        line += ", done in " + duration_text(seconds);
    else if (m_total && *m_total > m_done && rate > 0)
        line += ", " + duration_text(double(*m_total - m_done) / rate) + " left";
    // Back to the line's start, the new text, then clear what a longer
    // earlier text left to its right.
    std::fprintf(m_stream, "\r%s\033[K", line.c_str());
    std::fflush(m_stream);
    m_drawn = true;
}

}
