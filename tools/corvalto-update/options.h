#pragma once

// Small helpers shared by the corvalto-update verbs: option parsing, "@PATH"
// text arguments, reading a package file, and the exit conventions.

#include "verbs.h"

#include <algorithm>
#include <corvalto/error.h>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace corvalto::tool {

enum class OptionKind {
    Flag,          // --name
    Value,         // --name VALUE, at most once
    RepeatedValue, // --name VALUE, any number of times, kept in order
};

enum class Need { Optional, Required };

// A value the tool takes from the build when an option is not given; the
// help shows the one this build has.
enum class CompiledDefault {
    None,
    Endpoints,          // the compiled-in update endpoints
    PublicKey,          // the compiled-in update key (shown by its id)
    ApplicationVersion, // the version this build was made as
    Bundle,             // the application folder around the tool
};

// One option of a verb: what parses it and what its help says about it.
struct Option {
    std::string_view name; // with its dashes: "--package"
    OptionKind kind;
    std::string_view value_name; // "FILE"; empty for a flag
    std::string_view description;
    Need need = Need::Optional;
    CompiledDefault fallback = CompiledDefault::None;
};

// The options a verb takes, in the order its usage line shows them.
using OptionTable = std::span<Option const>;

inline bool is_help_argument(std::string_view arg)
{
    return arg == "-h" || arg == "--help";
}

class ParsedOptions {
public:
    // The value of a Value option, if it was given.
    std::optional<std::string_view> value(std::string_view name) const
    {
        auto it = m_values.find(name);
        if (it == m_values.end() || it->second.empty())
            return std::nullopt;
        return it->second.front();
    }

    // Every value of a RepeatedValue option, in command-line order.
    std::vector<std::string_view> values(std::string_view name) const
    {
        auto it = m_values.find(name);
        if (it == m_values.end())
            return {};
        return it->second;
    }

    bool flag(std::string_view name) const
    {
        return m_values.contains(name);
    }

    // -h or --help stood where an option may: nothing else was checked.
    bool help_requested() const { return m_help; }

private:
    friend Result<ParsedOptions> parse_options(std::span<char const* const>, OptionTable);
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> m_values;
    bool m_help = false;
};

// Parses "--name [VALUE]" options; anything else (unknown option, a missing
// value, a Value option given twice, a positional argument, a required
// option left out) is a usage error. -h or --help where an option may stand
// asks for the help instead, whatever follows it.
inline Result<ParsedOptions> parse_options(std::span<char const* const> args, OptionTable table)
{
    ParsedOptions parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (is_help_argument(arg)) {
            parsed.m_help = true;
            return parsed;
        }
        Option const* option = nullptr;
        for (auto const& candidate : table)
            if (candidate.name == arg)
                option = &candidate;
        if (!option)
            return fail("unknown argument: " + std::string(arg));
        auto& slot = parsed.m_values[option->name];
        if (option->kind == OptionKind::Flag) {
            slot.clear();
            continue;
        }
        if (i + 1 >= args.size())
            return fail("missing value for " + std::string(arg));
        if (option->kind == OptionKind::Value && !slot.empty())
            return fail(std::string(arg) + " given more than once");
        slot.push_back(args[++i]);
    }
    for (auto const& option : table)
        if (option.need == Need::Required && !parsed.value(option.name))
            return fail("missing " + std::string(option.name));
    return parsed;
}

// Reads a whole (small) file as text.
inline Result<std::string> read_text_file(std::string const& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return fail_os(errno);
    std::string text;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    int read_error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (read_error)
        return fail_os(read_error);
    return text;
}

// A text argument: the text itself, or "@PATH" to read it from a file.
// One trailing line break ("\n" or "\r\n") is removed from a file: editors
// and `base64 -w0 f; echo` leave one, and a base64 text can never end in
// one. Anything beyond that single line break is kept, so stray content still
// shows up as an error of the text itself.
inline Result<std::string> load_text_argument(std::string_view arg)
{
    if (!arg.starts_with('@'))
        return std::string(arg);
    auto text = read_text_file(std::string(arg.substr(1)));
    if (!text)
        return fail(std::string(arg.substr(1)) + ": " + text.error().message);
    if (text->ends_with('\n')) {
        text->pop_back();
        if (text->ends_with('\r'))
            text->pop_back();
    }
    return text;
}

// A package file open for reading, with the size it had when opened: what
// a verb reads of it. Failures name the file: "PATH: what went wrong".
class PackageFile {
public:
    static Result<PackageFile> open(std::string const& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(path + ": " + os_error_text(errno));
        PackageFile file(path, fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            return file.failure(errno);
        file.m_size = size_t(info.st_size);
        return file;
    }

    PackageFile(PackageFile&& other) noexcept
        : m_path(std::move(other.m_path))
        , m_fd(std::exchange(other.m_fd, -1))
        , m_size(other.m_size)
    {
    }
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(PackageFile const&) = delete;
    ~PackageFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int fd() const { return m_fd; }
    size_t size() const { return m_size; }
    std::unexpected<Error> failure(int code) const { return fail(m_path + ": " + os_error_text(code)); }

    // Reads the file from its start in pieces of at most `buffer.size()`
    // bytes, up to the size it had when opened, and hands each piece to
    // `consume`. Only the buffer is ever held, whatever the file's size.
    template<typename Consume>
    Result<void> read_pieces(std::span<uint8_t> buffer, Consume&& consume) const
    {
        // One sequential pass: let the kernel read ahead.
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        size_t left = m_size;
        while (left > 0) {
            ssize_t count = ::read(m_fd, buffer.data(), std::min(left, buffer.size()));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return failure(errno);
            if (count == 0) // the file shrank since it was opened
                break;
            consume(std::span<uint8_t const>(buffer.data(), size_t(count)));
            left -= size_t(count);
        }
        return {};
    }

private:
    PackageFile(std::string path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }

    std::string m_path;
    int m_fd = -1;
    size_t m_size = 0;
};

// A read-only view of a whole file, mapped rather than copied, so a package
// of hundreds of MiB costs no heap.
class MappedFile {
public:
    static Result<MappedFile> open(std::string const& path)
    {
        return map(TRY(PackageFile::open(path)));
    }

    // Maps the file as large as it was when opened.
    static Result<MappedFile> map(PackageFile const& file)
    {
        MappedFile mapped;
        mapped.m_size = file.size();
        if (mapped.m_size > 0) {
            void* data = ::mmap(nullptr, mapped.m_size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
            if (data == MAP_FAILED)
                return file.failure(errno);
            // One sequential pass follows: let the kernel read ahead.
            ::madvise(data, mapped.m_size, MADV_SEQUENTIAL);
            mapped.m_data = static_cast<uint8_t const*>(data);
        }
        return mapped;
    }

    MappedFile(MappedFile&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(MappedFile const&) = delete;
    ~MappedFile()
    {
        if (m_data)
            ::munmap(const_cast<uint8_t*>(m_data), m_size);
    }

    std::span<uint8_t const> bytes() const { return { m_data, m_size }; }

private:
    MappedFile() = default;
    uint8_t const* m_data = nullptr;
    size_t m_size = 0;
};

// A failed operation: its message, unchanged, as the last line on stderr.
inline int report_failure(Error const& error)
{
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return exit_failure;
}

// What a successful installation left behind: said on stderr, the exit status
// stays success.
inline void report_cleanup_failure(std::string const& failure)
{
    std::fprintf(stderr, "%s\n", failure.c_str());
}

// Bad usage: what was wrong, then the verb's usage line.
inline int report_usage(std::string_view problem, std::string_view usage_line)
{
    if (!problem.empty())
        std::fprintf(stderr, "corvalto-update: %.*s\n", int(problem.size()), problem.data());
    std::fprintf(stderr, "usage: %.*s\n", int(usage_line.size()), usage_line.data());
    return exit_usage;
}

}
