#pragma once

#include <corvalto/error.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace corvalto::test {

// A scratch directory removed when the test program ends.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalto-core-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(std::filesystem::path const& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Keys and signatures made once per test run by make-minisign-fixtures.sh
// with the real minisign tool.
inline std::filesystem::path const& minisign_fixtures()
{
    static ScratchDir dir;
    static bool made = [] {
        std::string command = "sh '" CORVALTO_TEST_SOURCE_DIR "/make-minisign-fixtures.sh' '" + dir.path().string() + "'";
        return std::system(command.c_str()) == 0;
    }();
    if (!made)
        throw std::runtime_error("make-minisign-fixtures.sh failed");
    return dir.path();
}

inline std::string fixture_text(std::string_view name)
{
    return read_file(minisign_fixtures() / name);
}

}
