// tinyproxy on 127.0.0.1 as a child of the test: an HTTP CONNECT proxy, optionally asking for
// Basic credentials, whose log shows which tunnels it opened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// The constructor picks a loopback port, writes a configuration into the caller's folder, spawns
// the proxy with it and waits until the port answers; the destructor ends the child and reaps it.
// The constructor does not report a failed start, so a test asks running() before it relies on
// port() or Log(). The caller's folder has to exist beforehand and stay until the object goes,
// since the configuration and the log live there.
extern char** environ;

namespace q9::testing {

class Tinyproxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";
  static bool Installed() { return std::filesystem::exists(kBinary); }

  // Allows CONNECT to `connect_port` only; `user` and `password` (plain letters, digits, "." and
  // "-": tinyproxy takes no others) are required when not empty.
  Tinyproxy(const std::string& dir, uint16_t connect_port, const std::string& user = "",
            const std::string& password = "")
      : log_(dir + "/tinyproxy.log") {
    port_ = FreePort();
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nLogFile \"" << log_
        << "\"\nAllow 127.0.0.1\nConnectPort " << connect_port << "\n";
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    // Flushes the configuration to the file before the child opens it.
    out.close();
    std::string binary = kBinary;
    // Keeps tinyproxy in the foreground: as a daemon it would fork away, and pid_ would name a
    // process that has already ended.
    std::string foreground = "-d";
    std::string config_flag = "-c";
    char* argv[] = {binary.data(), foreground.data(), config_flag.data(), conf.data(), nullptr};
    if (posix_spawn(&pid_, kBinary, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Waits at most 100 times 50 ms, about 5 seconds, and not at all when the spawn failed.
    for (int i = 0; i < 100 && pid_ > 0 && !Accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Tinyproxy() {
    // With pid_ at -1, kill would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0 && Accepts(); }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string Log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // Binding to port 0 makes the kernel choose a free port, which getsockname reads back; closing
  // the socket leaves the port for the proxy to bind.
  static uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  [[nodiscard]] bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace q9::testing
