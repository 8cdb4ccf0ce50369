#include "src/health_report.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using corvalto::HealthReport;

namespace {

constexpr char const* variable = "CORVALTO_HEALTH_FD";

std::string read_all(int fd)
{
    std::string text;
    char buffer[64];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(got));
    return text;
}

}

// Only the write end of a pipe, named exactly, is a channel; the variable is
// gone afterwards whatever it held.
TEST(HealthReport, TakesOnlyAPipesWriteEndFromTheEnvironment)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int const file = ::open("/dev/null", O_WRONLY);
    int const closed = ::dup(file);
    ::close(closed);
    struct Case {
        char const* label;
        std::string value;
        bool channel;
    } const cases[] = {
        { "the read end", std::to_string(ends[0]), false },
        { "not a pipe", std::to_string(file), false },
        { "a closed number", std::to_string(closed), false },
        { "standard error", "2", false },
        { "not a number", "x" + std::to_string(ends[1]), false },
        { "with a leading zero", "0" + std::to_string(ends[1]), false },
        { "the write end", std::to_string(ends[1]), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ::setenv(variable, c.value.c_str(), 1);
        auto report = HealthReport::take_from_environment();
        EXPECT_EQ(report.has_channel(), c.channel);
        EXPECT_EQ(std::getenv(variable), nullptr);
        if (c.channel) {
            EXPECT_EQ(::fcntl(ends[1], F_GETFD), FD_CLOEXEC);
            report.report_healthy();
            report.report_healthy();
            EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1) << "the channel is closed once reported";
            EXPECT_EQ(read_all(ends[0]), "healthy\n");
        }
    }
    EXPECT_FALSE(HealthReport::take_from_environment().has_channel());
    ::close(ends[0]);
    ::close(file);
}
