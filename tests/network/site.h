#pragma once

// Real peers for the network tests, made at test time: a test CA and a
// localhost certificate, a scripted HTTPS server on 127.0.0.1 (a free port
// chosen by the system), minisign keys and signatures, a real tar.gz package.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvalto::test {

// Runs a shell command; returns its exit status.
int run_shell(std::string const& command);
std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string_view text);

// A folder removed with everything in it when the process ends.
std::filesystem::path scratch_dir();

class HttpsSite {
public:
    // The one site of this test process, started on first use.
    static HttpsSite& instance();
    ~HttpsSite();

    std::string url(std::string const& path) const;
    std::string ca_file() const { return (m_dir / "ca.pem").string(); }

    // Adds or replaces a route (see https_server.py for the entry's form).
    void route(std::string const& path, nlohmann::json entry);
    // Every request the server logged for this path, in arrival order.
    std::vector<nlohmann::json> requests(std::string const& path) const;

private:
    HttpsSite();
    std::filesystem::path m_dir;
    nlohmann::json m_plan = nlohmann::json::object();
    pid_t m_pid = -1;
    int m_port = 0;
};

// An HTTP CONNECT proxy on loopback that logs each tunnel's target.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    std::string url() const;
    std::vector<std::string> tunnels() const;

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// An https URL on loopback where nothing listens.
std::string unreachable_url(std::string const& path);

enum class Algorithm {
    Prehashed, // "ED"
    Legacy, // "Ed"
};

// A minisign key pair made at test time.
class SigningKey {
public:
    explicit SigningKey(std::string const& name);
    // The update public key text: base64 of the public-key file.
    std::string pubkey_text() const;
    // The key's id as minisign prints it in the key file's comment.
    std::string key_id() const;
    // The signature text for FILE: base64 of its .minisig file.
    std::string sign(std::filesystem::path const& file, std::string const& trusted_comment,
        Algorithm algorithm = Algorithm::Prehashed) const;

private:
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
};

// A real gzip-compressed tar of a small application bundle, about 300 KiB
// so that its body arrives in many pieces: Contents/Info.plist and the
// executable Contents/MacOS/Corvalto.
std::filesystem::path test_package();

// An application folder at `folder` that the test package may replace: its
// Contents/Info.plist names the same application.
void make_application_folder(std::filesystem::path const& folder);

std::string json_header_value(nlohmann::json const& request, std::string const& name);

}
