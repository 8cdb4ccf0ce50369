/*
 * Builds the peers and files the network tests need, under one scratch folder for the process. The
 * server and proxy classes each start a python3 script as a child process, learn its port from a
 * file the script writes, and stop it in their destructors; in between, files carry routes in and
 * logged requests or tunnels out. Certificates, keys, signatures and the package come from shell
 * commands run through run_shell, and a nonzero status from these throws std::runtime_error, which
 * stops the test that asked for them.
 */
#include "site.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

// POSIX leaves this declaration to the program. start_script passes it on, so a child gets the
// environment as Scratch left it, without the proxy variables removed there.
extern char** environ;

namespace corvalto::test {

namespace {

// Wraps the text in single quotes, inside which the shell expands nothing. A single quote cannot
// be escaped there, so each one closes the quotes, adds an escaped quote and opens them again:
// it's becomes 'it'\''s'.
std::string shell_quoted(std::string const& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void require(bool condition, std::string const& what)
{
    if (!condition)
        throw std::runtime_error(what);
}

struct Scratch {
    std::filesystem::path path;
    Scratch()
    {
        // Requests to loopback must never be sent through a proxy from the
        // surroundings.
        for (auto name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            ::unsetenv(name);
        // mkdtemp replaces the six X characters in this very buffer, so the string must be
        // writable, and it holds the real folder name by the time it is copied to path.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalto-network-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
        path = pattern;
    }
    ~Scratch()
    {
        // An exception leaving a destructor would end the process, so a failed removal goes into
        // this error code instead.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Starts a python3 script that writes the port it listens on to
// `port_file`, and waits for that port.
std::pair<pid_t, int> start_script(std::vector<std::string> args, std::filesystem::path const& port_file)
{
    // Must come before the pointers are collected: inserting moves the strings that argv points
    // into. From here on args[1] is the script's path, which the error messages use.
    args.insert(args.begin(), "python3");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    require(::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) == 0, "starting " + args[1] + " failed");
    // Looks up to 200 times, 25 ms apart, so a script has about 5 seconds to write its port; the
    // loop ends as soon as the file exists.
    for (int attempt = 0; attempt < 200 && !std::filesystem::exists(port_file); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    require(std::filesystem::exists(port_file), args[1] + " did not start");
    return { pid, std::stoi(read_file(port_file)) };
}

// The members holding a pid start at -1, and kill with -1 would signal every process this user may
// signal, hence the test. Waiting after SIGTERM reaps the child and ensures it has ended before
// the caller goes on.
void stop_script(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

}

int run_shell(std::string const& command)
{
    int status = std::system(command.c_str());
    // system gives a wait status, not the exit code itself, so it has to be unpacked. A shell
    // ended by a signal has no exit code and yields -1, which callers comparing with 0 also take
    // as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an exception, so tunnels() and
// requests() return an empty list while their log does not exist.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
}

std::filesystem::path scratch_dir()
{
    // Made on the first call and shared by later ones. The HttpsSite constructor calls this before
    // it finishes, so at exit the static site is destroyed first and its server has stopped before
    // the folder is removed.
    static Scratch scratch;
    return scratch.path;
}

HttpsSite& HttpsSite::instance()
{
    static HttpsSite site;
    return site;
}

HttpsSite::HttpsSite()
{
    m_dir = scratch_dir() / "site";
    std::filesystem::create_directories(m_dir);
    std::string source = CORVALTO_TEST_SOURCE_DIR;
    require(run_shell(shell_quoted(source + "/make-certs.sh") + " " + shell_quoted(m_dir.string())) == 0, "making the test certificates failed");
    // Written before the server starts, so a plan without routes is in place until the first call
    // to route().
    write_file(m_dir / "plan.json", "{}");

    std::tie(m_pid, m_port) = start_script({
                                               source + "/https_server.py",
                                               "--cert",
                                               (m_dir / "localhost.pem").string(),
                                               "--key",
                                               (m_dir / "localhost.key").string(),
                                               "--plan",
                                               (m_dir / "plan.json").string(),
                                               "--log",
                                               (m_dir / "requests.log").string(),
                                               "--port-file",
                                               (m_dir / "port").string(),
                                           },
        m_dir / "port");
}

HttpsSite::~HttpsSite()
{
    stop_script(m_pid);
}

ConnectProxy::ConnectProxy()
{
    m_dir = scratch_dir() / "proxy";
    std::filesystem::create_directories(m_dir);
    std::tie(m_pid, m_port) = start_script({
                                               std::string(CORVALTO_TEST_SOURCE_DIR) + "/connect_proxy.py",
                                               "--log",
                                               (m_dir / "tunnels.log").string(),
                                               "--port-file",
                                               (m_dir / "port").string(),
                                           },
        m_dir / "port");
}

ConnectProxy::~ConnectProxy()
{
    stop_script(m_pid);
}

std::string ConnectProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> ConnectProxy::tunnels() const
{
    std::vector<std::string> found;
    std::istringstream log(read_file(m_dir / "tunnels.log"));
    for (std::string line; std::getline(log, line);)
        found.push_back(line);
    return found;
}

std::string HttpsSite::url(std::string const& path) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpsSite::route(std::string const& path, nlohmann::json entry)
{
    // m_plan keeps the routes added so far and is written out whole, so a new path leaves the
    // others in place and a known path gets its entry replaced.
    m_plan[path] = std::move(entry);
    // Replaced in one step: the server reads the plan on every request.
    write_file(m_dir / "plan.json.new", m_plan.dump());
    // Both names lie in the same folder, so the rename stays within one file system and a reader
    // finds the old plan or the new one, not a half-written file.
    std::filesystem::rename(m_dir / "plan.json.new", m_dir / "plan.json");
}

std::vector<nlohmann::json> HttpsSite::requests(std::string const& path) const
{
    std::vector<nlohmann::json> found;
    std::istringstream log(read_file(m_dir / "requests.log"));
    for (std::string line; std::getline(log, line);) {
        // Throws on a line that is not complete JSON, an empty line included.
        auto request = nlohmann::json::parse(line);
        if (request["path"] == path)
            found.push_back(std::move(request));
    }
    return found;
}

std::string unreachable_url(std::string const& path)
{
    // A port the system just handed out and that nobody listens on any more.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0, which makes bind pick a free port.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads the buffer size from here and writes the used size back; it also fills in
    // the port that bind picked.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order. Without ntohs, port 8080 (0x1F90) would read as
    // 36895 (0x901F) on a little-endian machine.
    return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

SigningKey::SigningKey(std::string const& name)
{
    auto dir = scratch_dir() / "keys";
    std::filesystem::create_directories(dir);
    m_public = dir / (name + ".pub");
    m_secret = dir / (name + ".key");
    // A pair is made once per name, so a second SigningKey with the same name in this process uses
    // the same files and key. -W leaves out the password, so minisign does not stop to ask for
    // one.
    if (!std::filesystem::exists(m_secret))
        require(run_shell("minisign -G -W -p " + shell_quoted(m_public.string()) + " -s " + shell_quoted(m_secret.string()) + " >/dev/null") == 0,
            "minisign -G failed");
}

std::string SigningKey::pubkey_text() const
{
    // -w0 turns off line wrapping, so the text is a single line that fits in one command-line
    // argument.
    require(run_shell("base64 -w0 " + shell_quoted(m_public.string()) + " > " + shell_quoted(m_public.string() + ".b64")) == 0, "base64 failed");
    return read_file(m_public.string() + ".b64");
}

std::string SigningKey::key_id() const
{
    std::string text = read_file(m_public);
    std::string const prefix = "untrusted comment: minisign public key ";
    require(text.starts_with(prefix), "unexpected public-key file");
    // minisign writes the 8-byte id without its leading zeros.
    std::string id = text.substr(prefix.size(), text.find('\n') - prefix.size());
    // Keeps the unsigned subtraction below from wrapping round. An id of 14 digits passes and gets
    // 16 - 14 = 2 zeros in front.
    require(id.size() <= 16, "unexpected key id");
    return std::string(16 - id.size(), '0') + id;
}

std::string SigningKey::sign(std::filesystem::path const& file, std::string const& trusted_comment, Algorithm algorithm) const
{
    // The signature and its base64 form are written beside the signed file, so signing the same
    // file again reuses both names. The text is returned as a copy and stays valid after that.
    std::string signature = file.string() + ".minisig";
    std::string command = "minisign -S -s " + shell_quoted(m_secret.string()) + " -m " + shell_quoted(file.string())
        + " -x " + shell_quoted(signature) + " -t " + shell_quoted(trusted_comment)
        + (algorithm == Algorithm::Legacy ? " -l" : "") + " >/dev/null";
    require(run_shell(command) == 0, "minisign -S failed");
    require(run_shell("base64 -w0 " + shell_quoted(signature) + " > " + shell_quoted(signature + ".b64")) == 0, "base64 failed");
    return read_file(signature + ".b64");
}

std::filesystem::path test_package()
{
    auto dir = scratch_dir() / "package";
    auto package = dir / "Corvalto.app.tar.gz";
    // The contents are random, so the archive is built once and reused; a rebuilt one would no
    // longer match signatures made earlier.
    if (std::filesystem::exists(package))
        return package;
    std::filesystem::create_directories(dir / "Corvalto.app/Contents/MacOS");
    make_application_folder(dir / "Corvalto.app");
    std::string bundle = (dir / "Corvalto.app").string();
    // Random bytes do not compress, which keeps the archive near 300 KB. chmod runs before tar so
    // that the executable mode is recorded, and -C makes the entry names start at Corvalto.app.
    require(run_shell("head -c 300000 /dev/urandom > " + shell_quoted(bundle + "/Contents/MacOS/Corvalto")
                + " && chmod 755 " + shell_quoted(bundle + "/Contents/MacOS/Corvalto") + " && tar czf " + shell_quoted(package.string()) + " -C " + shell_quoted(dir.string()) + " Corvalto.app")
            == 0,
        "making the test package failed");
    return package;
}

void make_application_folder(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder / "Contents");
    write_file(folder / "Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>br.com.corvalto.desktop</string>"
        "<key>CFBundleExecutable</key><string>Corvalto</string></dict></plist>\n");
}

// Expects headers as a list of [name, value] pairs and returns the first match, comparing names
// case-sensitively. A missing header and an empty one both give an empty string.
std::string json_header_value(nlohmann::json const& request, std::string const& name)
{
    for (auto const& field : request["headers"])
        if (field[0].get<std::string>() == name)
            return field[1];
    return {};
}

}
