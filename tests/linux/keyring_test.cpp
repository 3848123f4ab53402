// The token in a real keyring: GNOME Keyring's Secret Service on a private session bus of the
// test's own, with a login keyring unlocked by a password on its standard input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/file.h"
#include "bus.h"
#include "linux/keyring.h"
#include "linux/program.h"

extern char** environ;

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyring = "/usr/bin/gnome-keyring-daemon";

class SecretServiceTest : public ::testing::Test {
 protected:
  fs::path dir;
  PrivateBus bus;
  pid_t keyring = -1;

  void SetUp() override {
    if (!PrivateBus::available() || !fs::exists(kKeyring))
      GTEST_SKIP() << "no Secret Service to start here: dbus-daemon and gnome-keyring-daemon are needed";
    dir = fs::temp_directory_path() / ("klq-keyring-" + std::to_string(::getpid()));
    // Only the keyring started below answers on the bus.
    ASSERT_NO_FATAL_FAILURE(bus.start(dir));

    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kKeyring, "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int r = posix_spawn(&keyring, kKeyring, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(::write(in[1], "login password", 14), 14);  // the login keyring's password
    ::close(in[1]);
  }
  void TearDown() override {
    if (keyring > 0) {
      ::kill(keyring, SIGTERM);
      (void)::waitpid(keyring, nullptr, 0);
      keyring = -1;
    }
    bus.stop();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // The keyring takes a moment to claim its name on the bus.
  static bool ready(Keyring& k) {
    for (int i = 0; i < 200; i++) {
      if (!k.store("probe", "probe", "x")) return !k.clear("probe");
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(SecretServiceTest, KeepsReplacesAndClearsTheTokenAndIsLeftWhenItStopsAnswering) {
  auto keys = secretService(10s);
  ASSERT_TRUE(ready(*keys)) << "the keyring did not answer";

  std::string file = (dir / "config" / "klq" / "account.json").string();
  bool inKeyring = false;
  ASSERT_FALSE(saveAccount(file, {"https://klq.example", "first-token", "ann"}, *keys, &inKeyring));
  EXPECT_TRUE(inKeyring);
  EXPECT_EQ(base::ReadWholeFile(file).value_or("").find("first-token"), std::string::npos);
  ASSERT_FALSE(saveAccount(file, {"https://klq.example", "second-token", "ann"}, *keys));
  auto a = loadAccount(file, *keys);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->token, "second-token");
  // Another account file is another entry.
  EXPECT_TRUE(base::Is(keys->lookup(file + ".other").error(), base::ErrNotFound));

  removeAccount(file, *keys);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(base::Is(keys->lookup(file).error(), base::ErrNotFound));
  EXPECT_FALSE(keys->clear(file)) << "clearing what is not there is no error";

  // A bus without the service, and a session without a bus, do not answer: the file keeps it.
  ::kill(keyring, SIGTERM);
  (void)::waitpid(keyring, nullptr, 0);
  keyring = -1;
  for (bool noBus : {false, true}) {
    if (noBus) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ASSERT_FALSE(saveAccount(file, {"https://klq.example", "file-token", "ann"}, *keys, &inKeyring));
    EXPECT_FALSE(inKeyring);
    EXPECT_THAT(base::ReadWholeFile(file).value_or(""), ::testing::HasSubstr("file-token"));
    EXPECT_EQ(loadAccount(file, *keys)->token, "file-token");
  }
}

}  // namespace
}  // namespace klq::linux::testing
