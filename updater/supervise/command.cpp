/*
 * Writes a SupervisedStart as the supervisor's command line and reads it back. The line is the
 * supervisor's path, pairs of option and value, "--", then the program's own arguments. Writing
 * checks nothing; parsing first sorts the values by option, then checks each one, and last
 * compares the program's folder with the bundle.
 */
#include "updater/supervise/command.h"

#include "updater/install/working_area.h"
#include "updater/version/semver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace corvalto::updater::supervise {

namespace fs = std::filesystem;

namespace {

// A name's position is the index of its value in parse_supervisor_command, so a new order must be
// followed there. supervisor_command spells the names out itself.
constexpr std::array option_names { "--bundle", "--program", "--kept", "--from", "--to", "--deadline-ms" };
constexpr int64_t longest_deadline_ms = 24LL * 60 * 60 * 1000;

Result<fs::path> absolute_path(std::string const& text, std::string_view option)
{
    fs::path path(text);
    // Having a file name rules out "/" and a trailing slash: "/opt/app/" would not equal
    // "/opt/app", the parent of "/opt/app/run", in the later comparison.
    if (!path.is_absolute() || !path.has_filename())
        return fail("The supervisor's " + std::string(option) + " must be an absolute path.");
    return path;
}

Result<std::string> version_text(std::string const& text, std::string_view option)
{
    if (!Version::parse(text))
        return fail("The supervisor's " + std::string(option) + " must be a version.");
    return text;
}

Result<std::chrono::milliseconds> deadline(std::string const& text)
{
    int64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "500ms" is caught by the end
    // check; it accepts a minus sign, so "-5" is caught by the range, and an overflow by the
    // error.
    if (text.empty() || text.front() == '0' || error != std::errc() || end != text.data() + text.size() || value < 1
        || value > longest_deadline_ms)
        return fail("The supervisor's --deadline-ms must be a number of milliseconds up to a day.");
    return std::chrono::milliseconds(value);
}

}

fs::path kept_supervisor(fs::path const& kept)
{
    return kept / install::backup_name / supervisor_file;
}

std::vector<std::string> supervisor_command(fs::path const& supervisor, SupervisedStart const& start)
{
    std::vector<std::string> argv { supervisor.native(),
        "--bundle", start.bundle.native(),
        "--program", start.program.native(),
        "--kept", start.kept.native(),
        "--from", start.from_version,
        "--to", start.to_version,
        "--deadline-ms", std::to_string(start.deadline.count()),
        "--" };
    // Passed on unchanged: parsing stops at the first "--" in an option's place, so a program
    // argument such as "--to" is not taken for an option.
    argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
    return argv;
}

Result<SupervisedStart> parse_supervisor_command(std::span<std::string const> argv)
{
    std::array<std::optional<std::string>, option_names.size()> values;
    size_t i = 1;
    // Steps over whole pairs from index 1, after the supervisor's own name. A "--" standing where
    // a value is due is therefore taken as that value.
    for (; i < argv.size() && argv[i] != "--"; i += 2) {
        auto const known = std::find(option_names.begin(), option_names.end(), argv[i]);
        if (known == option_names.end())
            return fail("The supervisor does not know the option " + argv[i] + ".");
        auto& value = values[size_t(known - option_names.begin())];
        if (value)
            return fail("The supervisor's " + argv[i] + " is given twice.");
        if (i + 1 >= argv.size())
            return fail("The supervisor's " + argv[i] + " has no value.");
        value = argv[i + 1];
    }
    if (i >= argv.size())
        return fail("The supervisor's command line has no \"--\" before the program's arguments.");
    // The dereferences below rely on every slot being filled.
    for (size_t k = 0; k < values.size(); ++k) {
        if (!values[k])
            return fail("The supervisor's " + std::string(option_names[k]) + " is missing.");
    }
    // Each value on its own first: a failure leaves no member half built.
    auto bundle = TRY(absolute_path(*values[0], option_names[0]));
    auto program = TRY(absolute_path(*values[1], option_names[1]));
    auto kept = TRY(absolute_path(*values[2], option_names[2]));
    auto from = TRY(version_text(*values[3], option_names[3]));
    auto to = TRY(version_text(*values[4], option_names[4]));
    auto const wait = TRY(deadline(*values[5]));
    SupervisedStart start {
        .bundle = std::move(bundle),
        .program = std::move(program),
        .kept = std::move(kept),
        .from_version = std::move(from),
        .to_version = std::move(to),
        .deadline = wait,
        .arguments = { argv.begin() + std::ptrdiff_t(i) + 1, argv.end() },
    };
    // Compares the paths as text, without resolving links: with the bundle "/opt/app",
    // "/opt/app/run" passes and "/opt/app/bin/run" is refused.
    if (start.program.parent_path() != start.bundle)
        return fail("The supervisor's --program must be directly inside its --bundle.");
    return start;
}

}
