// The fault-injecting HTTP server of tests/servers/fault_server.py, started
// by native tests on 127.0.0.1, and its request log.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvorn::cloud {

// A test server of tests/servers/: `python3 <script> <args…>` prints the
// port it listens on (127.0.0.1) as its first line and serves until killed.
class ScriptServer {
public:
    ScriptServer(const char* script, const std::vector<std::string>& args)
    {
        const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "servers" / script;
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> command = {"python3", path.string()};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("could not start python3");
        }
        std::string line;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(fds[0]);
        if (line.empty()) throw std::runtime_error(std::string(script) + " printed no port");
        port_ = std::stoi(line);
    }
    ~ScriptServer()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The fault server serving one file (see fault_server.py for its routes).
class FaultServer : public ScriptServer {
public:
    explicit FaultServer(const std::filesystem::path& data, const std::vector<std::string>& extra = {})
        : ScriptServer("fault_server.py", with_file(data, extra))
    {
    }

private:
    static std::vector<std::string> with_file(const std::filesystem::path& data, std::vector<std::string> extra)
    {
        extra.insert(extra.begin(), data.string());
        return extra;
    }
};

struct LogEntry {
    std::string method, path, range, authorization;
    double start = 0, end = 0;
    int client_port = 0;
};

inline std::size_t append_text(char* data, std::size_t size, std::size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The server's request log, read with a plain libcurl request of its own.
// The body of a plain GET of a test server's URL (its request log), read
// with a libcurl handle of its own, outside the client under test.
inline std::string fetch_text(const std::string& url)
{
    std::string text;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_text);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) throw std::runtime_error("could not read " + url);
    return text;
}

inline std::vector<LogEntry> server_log(const std::string& base)
{
    const std::string text = fetch_text(base + "/_log?format=tsv");
    std::vector<LogEntry> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        LogEntry e;
        std::string start, end, port;
        std::getline(f, e.method, '\t');
        std::getline(f, e.path, '\t');
        std::getline(f, e.range, '\t');
        std::getline(f, e.authorization, '\t');
        std::getline(f, start, '\t');
        std::getline(f, end, '\t');
        std::getline(f, port, '\t');
        e.start = std::stod(start);
        e.end = end == "-" ? 0 : std::stod(end);
        e.client_port = std::stoi(port);
        out.push_back(std::move(e));
    }
    return out;
}

// The requests whose path (query included) is `path`.
inline std::vector<LogEntry> requests_for(const std::string& base, const std::string& path)
{
    auto all = server_log(base);
    std::vector<LogEntry> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const LogEntry& e) { return e.path == path; });
    return out;
}

}  // namespace halvorn::cloud
