// A private session bus for a test: dbus-daemon on a socket in the test's folder that starts no
// service by itself, with the environment pointing at it (DBUS_SESSION_BUS_ADDRESS, HOME,
// XDG_DATA_HOME, XDG_RUNTIME_DIR) until the bus stops, when the environment comes back as it was.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace klq::linux::testing {

class PrivateBus {
 public:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  static bool available() { return std::filesystem::exists(kDaemon); }

  // Use with ASSERT_NO_FATAL_FAILURE.
  void start(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    std::string cmd = std::string(kDaemon) + " --config-file=" + (dir / "bus.conf").string() +
                      " --print-address=1 --print-pid=1 --fork --nopidfile";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char address[512] = {}, pid[32] = {};
    bool read = std::fgets(address, sizeof(address), p) && std::fgets(pid, sizeof(pid), p);
    (void)::pclose(p);
    ASSERT_TRUE(read) << "dbus-daemon did not start";
    pid_ = pid_t(std::atoi(pid));
    address_ = address;
    address_.erase(address_.find_last_not_of('\n') + 1);
    set("DBUS_SESSION_BUS_ADDRESS", address_);
    set("HOME", dir.string());
    set("XDG_DATA_HOME", (dir / "data").string());
    set("XDG_RUNTIME_DIR", (dir / "run").string());
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)::waitpid(pid_, nullptr, 0);  // the bus is not our child: nothing to reap then
      pid_ = -1;
    }
    for (auto& [name, v] : saved_)
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    saved_.clear();
  }
  ~PrivateBus() { stop(); }
  const std::string& address() const { return address_; }
  // Sets a variable of the environment until stop.
  void set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    set(name, "");
    ::unsetenv(name);
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace klq::linux::testing
