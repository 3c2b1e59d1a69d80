// Round trip of one tools/call through the bridge, against the same POST sent straight to the
// same loopback host server by a plain HTTP client, reported as a ratio.
//   bridge_bench <path of torvanel-mcp-bridge> [calls]
//
// Both sides keep one connection to the server alive, as the bridge does, so the ratio shows
// what the bridge adds: reading and parsing the request line, building the body, running the
// exchange, and writing the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child_process.hpp"
#include "host_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string BODY = R"({"count":1,"host":"127.0.0.1"})";
const std::string REPLY = R"({"alive":true,"rtt_ms":[0.042],"host":"127.0.0.1"})";

// A blocking keep-alive HTTP/1.1 client that sends the bridge's request byte for byte.
class PlainClient {
public:
    explicit PlainClient(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("connect");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        request_ = "POST /net/ping HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nauthorization: Bearer bench-token\r\ncontent-type: application/json\r\n"
                   "accept: */*\r\ncontent-length: " +
                   std::to_string(BODY.size()) + "\r\n\r\n" + BODY;
    }
    ~PlainClient() { ::close(fd_); }

    std::string post() {
        for (std::size_t off = 0; off < request_.size();) {
            ssize_t n = ::send(fd_, request_.data() + off, request_.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            off += static_cast<std::size_t>(n);
        }
        std::string in;
        char buf[8192];
        std::size_t head_end, length = 0;
        for (;;) {
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto cl = in.find("content-length: ");
                length = std::stoul(in.substr(cl + 16));
                if (in.size() >= head_end + 4 + length) break;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("recv");
            in.append(buf, static_cast<std::size_t>(n));
        }
        return in.substr(head_end + 4, length);
    }

private:
    std::uint16_t port_;
    int fd_;
    std::string request_;
};

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double mean_us(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <torvanel-mcp-bridge> [calls]\n", argv[0]);
        return 2;
    }
    const int calls = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int warmup = 200;

    testing_support::HostServer server([](const testing_support::ReceivedRequest&) {
        return testing_support::Reply{200, REPLY};
    });
    char tmpl[] = "/tmp/bridge-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    const fs::path home = tmpl;
    fs::create_directories(home / "Torvanel");
    std::ofstream(home / "Torvanel" / "mcp-port") << server.port() << "\n";
    std::ofstream(home / "Torvanel" / "mcp-token") << "bench-token\n";

    std::vector<double> bridge_us, direct_us, local_us;
    {
        test_support::ChildProcess bridge(argv[1], {}, {"XDG_CONFIG_HOME=" + home.string()});
        PlainClient client(server.port());
        const std::string line =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":)" +
            BODY + "}}\n";
        // An answer the bridge makes itself: what the pipes and the request line cost without
        // the host.
        const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                                 "\n";
        auto micros = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::micro>(b - a).count();
        };
        // The three kinds of trip take turns, so that a busy machine weighs on all of them
        // alike.
        for (int i = 0; i < warmup + calls; ++i) {
            auto t0 = Clock::now();
            bridge.write(line);
            auto answer = bridge.read_line();
            auto t1 = Clock::now();
            if (!answer || answer->find("\"result\"") == std::string::npos) {
                std::fprintf(stderr, "bad answer: %s\n", answer.value_or("(none)").c_str());
                return 1;
            }
            if (i >= warmup) bridge_us.push_back(micros(t0, t1));

            t0 = Clock::now();
            const std::string body = client.post();
            t1 = Clock::now();
            if (body != REPLY) return 1;
            if (i >= warmup) direct_us.push_back(micros(t0, t1));

            t0 = Clock::now();
            bridge.write(init);
            answer = bridge.read_line();
            t1 = Clock::now();
            if (!answer) return 1;
            if (i >= warmup) local_us.push_back(micros(t0, t1));
        }
        bridge.close_stdin();
        bridge.wait();
    }
    fs::remove_all(home);

    // The bridge's trip holds a pipe round trip that the direct POST has not; initialize,
    // timed the same way over the same pipes, is that round trip with the least work behind it.
    // Taken off call by call, what is left is what forwarding adds to the POST itself.
    std::vector<double> forward_us;
    for (std::size_t i = 0; i < bridge_us.size(); ++i)
        forward_us.push_back(bridge_us[i] - local_us[i]);
    const double b = median_us(bridge_us), d = median_us(direct_us);
    std::printf("tools/call round trip, %d calls each (after %d to warm up)\n", calls, warmup);
    std::printf("  through the bridge : median %8.1f us, mean %8.1f us\n", b, mean_us(bridge_us));
    std::printf("  direct HTTP POST   : median %8.1f us, mean %8.1f us\n", d, mean_us(direct_us));
    std::printf("  (initialize, answered by the bridge alone: median %.1f us)\n",
                median_us(local_us));
    std::printf("  ratio bridge/direct: %.2f (median), %.2f (mean)\n", b / d,
                mean_us(bridge_us) / mean_us(direct_us));
    std::printf(
        "  (less the pipe round trip, bridge - initialize call by call: median %.1f us, "
        "%.2f of direct)\n",
        median_us(forward_us), median_us(forward_us) / d);
    return 0;
}
