// klq-sync as a user runs it: its files where XDG says, the account readable by its owner only,
// and `run` that mounts, stops cleanly on SIGTERM, refuses a folder that holds anything and comes
// back after a kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "linux/mount.h"
#include "linux/program.h"
#include "linux/store.h"
#include "rig.h"
#include "support/eventually.h"
#include "support/hostile_server.h"
#include "support/test_server.h"

extern char** environ;

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Places, FollowXDGAndFallBackToHome) {
  struct row {
    std::map<std::string, std::string> env;
    std::string config, state, folder;
  };
  std::vector<row> rows = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/klq", "/home/u/.local/state/klq", "/home/u/KL&Q"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}}, "/c/klq", "/s/klq", "/home/u/KL&Q"},
      // Relative paths are not XDG's.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", "s"}},
       "/home/u/.config/klq",
       "/home/u/.local/state/klq",
       "/home/u/KL&Q"},
  };
  for (auto& r : rows) {
    auto env = [&](const char* n) {
      auto it = r.env.find(n);
      return it == r.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(placesFrom(env).config, r.config);
    EXPECT_EQ(placesFrom(env).state, r.state);
    EXPECT_EQ(defaultFolder(env), r.folder);
  }
}

// A keyring in memory that answers or not, as the test says.
struct FakeKeyring : Keyring {
  bool answers = true;
  std::map<std::string, std::string> kept;  // account file -> token
  int calls = 0;
  Error store(const std::string& account, const std::string&, const std::string& token) override {
    calls++;
    if (!answers) return base::New("no session bus");
    kept[account] = token;
    return {};
  }
  Result<std::string> lookup(const std::string& account) override {
    calls++;
    if (!answers) return base::Fail(base::New("no session bus"));
    auto it = kept.find(account);
    if (it == kept.end()) return base::Fail(base::ErrNotFound);
    return it->second;
  }
  Error clear(const std::string& account) override {
    calls++;
    if (!answers) return base::New("no session bus");
    kept.erase(account);
    return {};
  }
};

class AccountTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("klq-account-" + std::to_string(::getpid()));
  std::string file = (dir / "klq" / "account.json").string();
  FakeKeyring keys;
  void TearDown() override { fs::remove_all(dir); }
  std::string text() { return base::ReadWholeFile(file).value_or("<none>"); }
  unsigned mode() {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(AccountTest, TheTokenGoesToTheKeyringWhenOneAnswersAndToTheOwnersFileOtherwise) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the keyring answers" : "no keyring answers");
    keys.answers = answers;
    bool inKeyring = !answers;
    ASSERT_FALSE(saveAccount(file, {"https://klq.example", "secret-token", "ann"}, keys, &inKeyring));
    EXPECT_EQ(inKeyring, answers);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_THAT(text(), ::testing::HasSubstr("https://klq.example"));
    EXPECT_THAT(text(), ::testing::HasSubstr("ann"));
    EXPECT_EQ(text().find("secret-token") != std::string::npos, !answers);
    EXPECT_EQ(keys.kept.count(file), answers ? 1u : 0u);
    auto a = loadAccount(file, keys);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->base, "https://klq.example");
    EXPECT_EQ(a->token, "secret-token");
    EXPECT_EQ(a->login, "ann");
    // Signing out takes the token from both places.
    removeAccount(file, keys);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(keys.kept.empty());
  }
}

TEST_F(AccountTest, AReplacedTokenAndAFileFromBeforeAreFollowed) {
  // A file from before the keyring: its token is read without asking one.
  fs::create_directories(dir / "klq");
  std::ofstream(file) << R"({"base": "https://klq.example", "token": "old-token", "login": "ann"})";
  auto a = loadAccount(file, keys);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->token, "old-token");
  EXPECT_EQ(keys.calls, 0);

  // Signing in again replaces it, in the keyring; and again, when the keyring has gone, in the
  // file, which then wins over what the keyring still has.
  ASSERT_FALSE(saveAccount(file, {"https://klq.example", "new-token", "ann"}, keys));
  EXPECT_EQ(text().find("old-token"), std::string::npos);
  EXPECT_EQ(loadAccount(file, keys)->token, "new-token");
  keys.answers = false;
  ASSERT_FALSE(saveAccount(file, {"https://klq.example", "third-token", "ann"}, keys));
  keys.answers = true;
  EXPECT_EQ(loadAccount(file, keys)->token, "third-token");
  removeAccount(file, keys);
  EXPECT_TRUE(keys.kept.empty()) << "signing out clears what the keyring kept from before";

  // A token in a keyring that does not answer, or no longer has it, is an error that says so.
  ASSERT_FALSE(saveAccount(file, {"https://klq.example", "secret-token", "ann"}, keys));
  keys.answers = false;
  auto gone = loadAccount(file, keys);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), ::testing::HasSubstr("keyring, which does not answer"));
  keys.answers = true;
  keys.kept.clear();
  gone = loadAccount(file, keys);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), ::testing::HasSubstr("sign in again"));
  EXPECT_EQ(gone.error().Message().find("secret-token"), std::string::npos);

  std::ofstream(file) << "{}";
  EXPECT_FALSE(loadAccount(file, keys));
}

TEST(Status, ShowsTheUnsentFilesGroupedByReasonAndWhatFailedWithWhy) {
  Status s;
  s.folder = "/home/u/KL&Q";
  s.line = "Waiting to update: 1 (files in use or no access)";
  s.unsent = {{"Общие папки/Team/a.txt", "папка только для чтения"}, {"Общие папки/Team/b.txt", "папка только для чтения"}};
  s.failed = {"send Мои файлы/report.odt: the file is in use"};
  Status back;
  ASSERT_TRUE(decodeStatus(encodeStatus(s), back));
  EXPECT_EQ(back.unsent, s.unsent);
  std::string text = statusText(back, true);
  EXPECT_THAT(text, ::testing::StartsWith("/home/u/KL&Q: Waiting to update: 1 (files in use or no access)\n"
                                          "  send Мои файлы/report.odt: the file is in use\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    Общие папки/Team/a.txt\n    Общие папки/Team/b.txt\n"));
  EXPECT_THAT(statusText(back, false), ::testing::StartsWith("klq-sync is not running"));
}

// Every command tells its usage and the program's version when asked, on standard output; a
// wrong command line gets the usage on standard error and exit code 2.
TEST(CommandLine, EveryCommandAnswersHelpAndVersion) {
  const std::string out = (fs::temp_directory_path() / ("klq-cli-" + std::to_string(::getpid()))).string();
  auto run = [&](const std::string& args, std::string* text) {
    int r = std::system((std::string(KLQ_SYNC) + " " + args + " >" + out + " 2>/dev/null").c_str());
    *text = base::ReadWholeFile(out).value_or("");
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  };
  std::string text;
  for (const char* cmd : {"signin", "run", "status", "answer", "send-kept", "pin", "free", "signout"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(run(std::string(cmd) + " --help", &text), 0);
    EXPECT_THAT(text, ::testing::StartsWith(std::string("usage: klq-sync ") + cmd));
    EXPECT_THAT(text, ::testing::HasSubstr("exit codes: 0"));
    EXPECT_EQ(run(std::string(cmd) + " --version", &text), 0);
    EXPECT_THAT(text, ::testing::MatchesRegex("klq-sync [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  }
  EXPECT_EQ(run("--help", &text), 0);
  EXPECT_THAT(text, ::testing::HasSubstr("klq-sync send-kept"));
  for (const char* wrong : {"", "bogus", "answer maybe", "pin", "run --folder"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(run(wrong, &text), 2);
    EXPECT_EQ(text, "") << "the usage goes to standard error";
  }
  std::error_code ec;
  fs::remove(out, ec);
}

// klq-sync run as another process, with its own XDG folders.
class RunTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::string mnt;
  pid_t runner = -1;

  void SetUp() override {
    if (std::string why = noMounts(); !why.empty()) GTEST_SKIP() << "FUSE mounts do not work here: " << why;
    std::string token;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-run-", dir, srv, token));
    ASSERT_FALSE(srv->Put("ann", "a.txt", "from the server"));
    ASSERT_FALSE(
        saveAccount((dir / "config" / "klq" / "account.json").string(), {srv->Base(), token, "ann"}, *noKeyring()));
    mnt = (dir / "KL&Q").string();
  }
  void TearDown() override {
    if (runner > 0) {
      ::kill(runner, SIGKILL);
      (void)waitFor(runner);
    }
    if (!mnt.empty()) (void)Unmount(mnt);  // a failed test may leave it mounted
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path = "/usr/bin:/bin:/usr/sbin:/sbin";  // the runs' PATH
  pid_t start(std::vector<std::string> args, const std::string& out = "/dev/null") {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "XDG_STATE_HOME=" + (dir / "state").string(), "HOME=" + dir.string(),
                                    "LANGUAGE=en", "PATH=" + path};
    if (const char* o = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + o);
    args.insert(args.begin(), KLQ_SYNC);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, KLQ_SYNC, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // The exit status of a child (128 + the signal that ended it).
  static int waitFor(pid_t& pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Runs a command to its end; its exit status, and what it printed in text.
  int once(std::vector<std::string> args, std::string* text = nullptr) {
    std::string out = (dir / "out.txt").string();
    pid_t p = start(std::move(args), out);
    int r = waitFor(p);
    if (text) *text = base::ReadWholeFile(out).value_or("");
    return r;
  }
  // Waits until the mount shows the server's file; false when it does not come.
  bool shows() {
    for (int i = 0; i < 600; i++) {
      if (std::ifstream f(mnt + "/Мои файлы/a.txt"); f) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool mounted() {
    std::ifstream m("/proc/self/mounts");
    for (std::string line; std::getline(m, line);)
      if (line.find("fuse.klq") != std::string::npos && line.find(dir.filename().string()) != std::string::npos)
        return true;
    return false;
  }
};

TEST_F(RunTest, MountsStopsCleanlyRefusesAFolderInUseAndComesBackAfterAKill) {
  // A folder that holds something is not mounted over.
  fs::create_directories(mnt);
  std::ofstream(mnt + "/mine.txt") << "mine";
  std::string text;
  EXPECT_EQ(once({"run", "--folder", mnt}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("is not empty"));
  EXPECT_THAT(text, ::testing::HasSubstr("move them aside"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Ctrl+C stops")));
  EXPECT_FALSE(mounted());
  fs::remove(mnt + "/mine.txt");

  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  for (int i = 0; i < 200 && text.find("Up to date") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    (void)once({"status"}, &text);
  }
  EXPECT_THAT(text, ::testing::HasSubstr(mnt + ": Up to date"));
  EXPECT_EQ(once({"status"}), 0);

  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);
  EXPECT_FALSE(mounted()) << "SIGTERM unmounts";
  EXPECT_TRUE(fs::is_empty(mnt));
  EXPECT_EQ(once({"status"}, &text), 3);
  EXPECT_THAT(text, ::testing::StartsWith("klq-sync is not running"));

  // A kill leaves the mount behind, cut off; the next run takes it off and mounts again.
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  ::kill(runner, SIGKILL);
  EXPECT_EQ(waitFor(runner), 128 + SIGKILL);
  struct stat st {};
  EXPECT_NE(::stat(mnt.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  std::ifstream f(mnt + "/Мои файлы/a.txt");
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "from the server");
  f.close();
  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);
  EXPECT_FALSE(mounted());

  // Signing out disconnects the device and removes what the program kept of it.
  EXPECT_EQ(once({"signout"}, &text), 0) << text;
  EXPECT_FALSE(fs::exists(dir / "config" / "klq" / "account.json"));
  EXPECT_FALSE(fs::exists(dir / "state" / "klq" / "files"));
  EXPECT_FALSE(fs::exists(dir / "state" / "klq" / "places.db"));
  EXPECT_EQ(once({"run", "--folder", mnt}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("not signed in"));
}

// SIGTERM while a program reads a file whose download stalled (the head sent, no body): the
// transfer is cancelled at once, the program's read fails, the folder is unmounted and the run ends.
TEST_F(RunTest, ASignalEndsAStalledDownloadAndTheRun) {
  klq::testing::HostileServer hostile;
  hostile.Put("mine", "a.txt", "from the server");
  hostile.On("/api/download", [&](net::ServerRequest& r, net::ResponseWriter& w) { hostile.Stall(r, w); });
  ASSERT_FALSE(saveAccount((dir / "config" / "klq" / "account.json").string(), {hostile.Base(), "t", "ann"},
                           *noKeyring()));
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  std::atomic<bool> read{false};
  std::thread reader([&] {
    int fd = ::open((mnt + "/Мои файлы/a.txt").c_str(), O_RDONLY);
    char buf[64];
    if (fd >= 0 && ::read(fd, buf, sizeof(buf)) < 0) read = true;  // fails once the run stops
    if (fd >= 0) ::close(fd);
  });
  ASSERT_TRUE(klq::testing::eventually([&] { return hostile.Stalled() > 0; }));
  ::kill(runner, SIGTERM);
  int status = 0;
  const bool ended = klq::testing::eventually([&] { return ::waitpid(runner, &status, WNOHANG) == runner; });
  EXPECT_TRUE(ended) << "the run waits for the stalled download";
  if (ended) {
    runner = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    ::kill(runner, SIGKILL);
    (void)waitFor(runner);
    hostile.Release();
  }
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_FALSE(mounted());
}

// A login the server names with terminal commands in it is printed written out: they do nothing.
TEST_F(RunTest, SignInPrintsTheServersLoginWithItsControlCharactersWrittenOut) {
  klq::testing::HostileServer hostile;
  const std::string login = "mal\x1b]0;owned\x07\x1b[2J\x1b[31mlory";
  hostile.On("/api/devices/token", [&](net::ServerRequest&, net::ResponseWriter& w) {
    (void)w.Reply(200, nlohmann::json{{"token", "t"}, {"login", login}}.dump());
  });
  // The browser: the user consents at once, and the server sends it back to the loopback page.
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "xdg-open") << R"(#!/bin/bash
port=$(sed -n 's/.*[?&]port=\([0-9]*\).*/\1/p' <<< "$1")
state=$(sed -n 's/.*[?&]state=\([^&]*\).*/\1/p' <<< "$1")
exec 3<>/dev/tcp/127.0.0.1/$port
printf 'GET /connected?code=c&state=%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$state" "$port" >&3
cat <&3 >/dev/null
)";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  path = (dir / "bin").string() + ":" + path;
  std::string text;
  EXPECT_EQ(once({"signin", hostile.Base()}, &text), 0) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("Signed in as mal\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mlory at "));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
}

TEST_F(RunTest, TheAnswerCommandAnswersTheQuestionOfTheRunningSession) {
  std::string text;
  EXPECT_EQ(once({"answer", "yes"}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("not running"));
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", "docs/f" + std::to_string(i) + ".txt", "x"));
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  EXPECT_EQ(once({"answer", "yes"}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("no question is waiting"));

  // Many deletions are held, and shown with the question, until the answer comes.
  fs::remove_all(mnt + "/Мои файлы/docs");
  for (int i = 0; i < 200 && text.find(kAnswerWith) == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    (void)once({"status"}, &text);
  }
  EXPECT_THAT(text, ::testing::HasSubstr("Many files were deleted on this computer: 21.\n    Мои файлы/docs\n"
                                         "Delete them on the server too? They will go to the KL&Q trash.\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(kAnswerWith));
  EXPECT_EQ(once({"answer", "maybe"}), 2);
  EXPECT_EQ(once({"answer", "no"}, &text), 0) << text;
  EXPECT_THAT(text, ::testing::StartsWith("No: Many files were deleted on this computer: 21."));
  EXPECT_EQ(once({"status"}, &text), 0);
  EXPECT_EQ(text.find(kAnswerWith), std::string::npos) << text;
  // The files come back.
  for (int i = 0; i < 200 && !fs::exists(mnt + "/Мои файлы/docs/f21.txt"); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(mnt + "/Мои файлы/docs/f21.txt"));
  EXPECT_EQ(srv->Hits("POST", "/api/trash"), 0);
  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);
}

// One session per state folder: a second run is refused, whatever folder it names, and status
// tells of the one that runs.
TEST_F(RunTest, ASecondRunOverTheSameStateIsRefused) {
  std::string first = (dir / "run.txt").string(), text;
  runner = start({"run", "--folder", mnt}, first);
  ASSERT_TRUE(shows());
  EXPECT_THAT(base::ReadWholeFile(first).value_or(""), ::testing::HasSubstr(mnt + " is mounted"));
  const std::string other = (dir / "other").string();
  EXPECT_EQ(once({"run", "--folder", other}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("another klq-sync run (pid " + std::to_string(runner) + ") uses"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Ctrl+C stops")));
  EXPECT_EQ(once({"signout"}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("stop klq-sync run first"));
  EXPECT_EQ(once({"status"}, &text), 0) << text;
  EXPECT_THAT(text, ::testing::StartsWith(mnt + ": "));
  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);
  EXPECT_EQ(once({"status"}, &text), 3);
  EXPECT_THAT(text, ::testing::StartsWith("klq-sync is not running"));
}

// What a user gets wrong is told at once: a pin outside the folder, an address that is no server.
TEST_F(RunTest, PinOutsideTheFolderAndSigninToADeadAddressAreRefused) {
  std::string text;
  const std::string outside = (dir / "outside.txt").string();
  std::ofstream(outside) << "not ours";
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  for (const char* cmd : {"pin", "free"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(once({cmd, outside}, &text), 1);
    EXPECT_THAT(text, ::testing::HasSubstr(outside + " is not in a mounted KL&Q folder"));
    char buf[8];
    EXPECT_LT(::getxattr(outside.c_str(), "user.klq.pin", buf, sizeof(buf)), 0) << "nothing set on it";
  }
  EXPECT_EQ(once({"pin", mnt + "/Мои файлы/a.txt"}, &text), 0) << text;
  char buf[64];
  ssize_t n = ::getxattr((mnt + "/Мои файлы/a.txt").c_str(), "user.klq.state", buf, sizeof(buf));
  EXPECT_THAT(std::string(buf, size_t(std::max<ssize_t>(n, 0))), ::testing::HasSubstr("pinned"));
  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);

  // Port 1 of the loopback: nothing listens there.
  EXPECT_EQ(once({"signin", "http://127.0.0.1:1"}, &text), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("The server does not respond. Check the address and your network connection."));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Open this address in your browser")));
}

// What status says is true of the moment: a large file going up is named with how far it got, and
// "Up to date" comes only once it is on the server. A file copied in just after the start is the
// user's change, sent without the first-run question.
TEST_F(RunTest, StatusTellsOfAnUploadAsItGoesAndCopiedFilesAreSentWithoutAQuestion) {
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  std::string text;
  std::ofstream(mnt + "/Мои файлы/mine.txt") << "copied in at once";
  auto uploads = [&] { return srv->Hits("POST", "/api/upload") + srv->Hits("PUT", "/api/upload"); };
  for (int i = 0; i < 600 && uploads() == 0; i++) std::this_thread::sleep_for(50ms);
  ASSERT_GT(uploads(), 0) << "the copied file waits for an answer";
  (void)once({"status"}, &text);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kAnswerWith)));

  // Three chunks, each held up a moment by the server, so that the status can be seen between.
  server::Fault slow;
  slow.path = "/api/upload";
  slow.count = 3;
  slow.delay_ms = 1500;
  srv->Inject(slow);
  const int64_t big = 20 << 20;
  {
    std::ofstream f(mnt + "/Мои файлы/big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int64_t i = 0; i < big; i += int64_t(block.size())) f << block;
  }
  bool during = false;
  for (int i = 0; i < 600 && !during; i++) {
    (void)once({"status"}, &text);
    during = text.find("Sending: big.bin — 8.0 MB / 20 MB") != std::string::npos;
    if (!during) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(during) << text;
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Up to date")));
  for (int i = 0; i < 600 && text.find("Up to date") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
    (void)once({"status"}, &text);
  }
  EXPECT_THAT(text, ::testing::HasSubstr(mnt + ": Up to date"));
  ::kill(runner, SIGTERM);
  EXPECT_EQ(waitFor(runner), 0);
}

// An earlier version may have left two names that differ only in letter case, both recorded in
// sync: the server holds one at most, so signing out keeps the files.
TEST_F(RunTest, SignoutKeepsAPairThatDiffersOnlyInCase) {
  runner = start({"run", "--folder", mnt});
  ASSERT_TRUE(shows());
  ::kill(runner, SIGTERM);
  ASSERT_EQ(waitFor(runner), 0);
  const fs::path files = dir / "state" / "klq" / "files";
  std::ofstream(files / "Мои файлы" / "A.txt") << "the other";
  {
    auto store = Store::Open((dir / "state" / "klq" / "places.db").string());
    ASSERT_TRUE(store);
    auto m = (*store)->get("Мои файлы/a.txt");
    ASSERT_TRUE(m && m->inSync);
    ASSERT_FALSE((*store)->put("Мои файлы/A.txt", *m));
  }
  std::string text;
  EXPECT_EQ(once({"signout"}, &text), 0) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("Files that were not sent are kept in"));
  EXPECT_TRUE(fs::exists(dir / "state" / "klq" / "kept-files" / "Мои файлы" / "A.txt"));
}

}  // namespace
}  // namespace klq::linux::testing
