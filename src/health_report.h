#pragma once

// The program's side of the health channel: when a supervisor started this
// program after an update, it tells the supervisor once that the program came
// up (its window shown, its start page loaded).
namespace corvalto {

class HealthReport {
public:
    // Takes the channel the environment names (updater/supervise/health.h)
    // and removes the variable, so that no process this one starts sees it.
    // Only the write end of a pipe counts; it is closed on exec from here on.
    // Call before any other thread runs: it changes the environment.
    static HealthReport take_from_environment();

    HealthReport() = default;
    HealthReport(HealthReport&&) noexcept;
    HealthReport& operator=(HealthReport&&) = delete;
    ~HealthReport();

    bool has_channel() const { return m_fd >= 0; }
    // Writes the healthy line and closes the channel; later calls do nothing.
    void report_healthy();

private:
    explicit HealthReport(int fd)
        : m_fd(fd)
    {
    }
    int m_fd { -1 };
};

}
