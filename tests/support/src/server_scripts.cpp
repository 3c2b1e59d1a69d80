#include "test_support/server_scripts.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace test_support {

namespace {

// The work directories the start scripts made; removed when the test process ends. Tests stop
// their servers in their suites' teardown, which runs before this goes.
struct WorkdirCleanup {
    std::vector<std::string> dirs;
    ~WorkdirCleanup() {
        std::error_code ignored;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ignored);
    }
};
WorkdirCleanup workdirs;

}  // namespace

std::map<std::string, std::string> start_servers(const std::string& script,
                                                 const std::string& env) {
    std::map<std::string, std::string> out;
    const std::string cmd = env + " " + std::string(TV_E2E_SERVERS_DIR) + "/" + script;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        auto eq = s.find('=');
        if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    if (pclose(p) != 0) out.clear();
    if (auto it = out.find("WORKDIR"); it != out.end()) workdirs.dirs.push_back(it->second);
    return out;
}

std::string nt_hash(const std::string& user, const std::string& password) {
    FILE* p = popen(("winpr-hash -u '" + user + "' -p '" + password + "'").c_str(), "r");
    if (!p) return {};
    char buf[64] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    if (pclose(p) != 0 || !got) return {};
    std::string h(buf);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
}

void stop_servers(const std::string& pids) {
    const std::string cmd = std::string(TV_E2E_SERVERS_DIR) + "/stop-servers.sh " + pids;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stop-servers.sh failed\n");
}

}  // namespace test_support
