// klq-sync: the KL&Q folder on Linux. The commands, their arguments and the exit codes are in
// kCommands and kExitCodes below, as --help shows them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "deskclient/connect.h"
#include "deskclient/engine.h"
#include "linux/keyring.h"
#include "linux/mount.h"
#include "linux/notify.h"
#include "linux/program.h"
#include "linux/store.h"

namespace {

using namespace klq;
using namespace std::chrono_literals;

// How long the keyring has to answer before the token is kept in the file, or reading it fails.
constexpr auto kKeyringWait = 5s;

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The last byte of buf is never handed to gethostname, so a name cut short still ends in a zero. A
// failure or an empty name gives "linux", so the result is never empty.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || !buf[0]) return "linux";
  return buf;
}

// A command without arguments has args as "", not null: usageOf reads its first character.
struct command {
  const char* name;
  const char* args;
  const char* what;
};
// The table feeds the usage text and main's check of the command name, but main runs commands
// through its own chain of ifs. A row added here without a branch there passes the check and still
// ends in the usage with code 2.
constexpr command kCommands[] = {
    {"signin", "URL", "sign this computer in through the browser, at the KL&Q server at URL"},
    {"run", "[--folder DIR] [--send-existing]",
     "mount the folder (default ~/KL&Q) and sync until stopped (Ctrl+C, SIGTERM); local files found at the "
     "first run wait for an answer unless --send-existing"},
    {"status", "",
     "what the running session shows: what is sent or fetched, the files not sent and why, the "
     "question it asks"},
    {"answer", "yes|no", "answer the question that status shows"},
    {"send-kept", "", "send the files an answer \"no\" kept on this computer after all"},
    {"pin", "PATH", "keep a file or folder of the mounted folder on this computer"},
    {"free", "PATH", "drop downloaded content below PATH, keeping the files listed"},
    {"signout", "", "disconnect this computer and remove its copies (files not sent are kept)"},
};
constexpr const char* kExitCodes =
    "exit codes: 0 done (status: a session runs), 1 failed (the reason on standard error), 2 a wrong command "
    "line, 3 (status) no session runs\n";

// The space goes in only before arguments: "run" gives "klq-sync run [--folder DIR]
// [--send-existing]", "status" gives "klq-sync status" with nothing after it.
std::string usageOf(const command& c) {
  return std::string("klq-sync ") + c.name + (*c.args ? std::string(" ") + c.args : std::string());
}

// The whole usage, or one command's; to standard output when asked for (0), else to standard
// error (2).
int usage(const command* one = nullptr, bool asked = false) {
  std::string text;
  if (one) {
    text = "usage: " + usageOf(*one) + "\n  " + one->what + "\n";
  } else {
    text = "usage: klq-sync COMMAND [ARGS], or klq-sync COMMAND --help\n";
    for (auto& c : kCommands) text += "  " + usageOf(c) + "\n      " + c.what + "\n";
    text += "  klq-sync --version\n";
  }
  text += kExitCodes;
  (asked ? std::cout : std::cerr) << text;
  return asked ? 0 : 2;
}

// Returns the exit code, so that a command can print its reason and end in one statement.
int fail(const std::string& what) {
  std::cerr << "klq-sync: " << base::Printable(what, true) << "\n";
  return 1;
}

// Opens url with xdg-open without waiting for the browser.
base::Error openBrowser(const std::string& url) {
  // Printed before the fork, so the address is on the screen even when the fork or xdg-open fails;
  // the flush shows it while the sign-in waits.
  std::cout << "Open this address in your browser if it does not open by itself:\n  " << url << "\n" << std::flush;
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  // The child's three standard streams go to /dev/null, so the browser's messages do not mix with
  // ours. If exec fails it leaves by _exit, which runs none of the exit handlers and flushes none
  // of the buffers copied from the parent.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Collects the child when it ends, so that it does not stay a zombie while the sign-in goes on.
  // The status is dropped: a missing xdg-open (127) is not reported, and the printed address
  // serves instead.
  std::thread([pid] {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

// Nothing is saved until the server has been reached (20 seconds at most) and the browser sign-in
// has finished (10 minutes at most); a failure before that leaves the account as it was.
int signin(const linux::Places& places, const std::string& url) {
  auto base = dc::CleanBase(url);
  if (!base) return fail(base.error().Message());
  auto http = dc::NewHTTP();
  {
    // As the sign-in window does: a dead address or a typo is told at once, with its cause.
    auto [pctx, pstop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    // Log lines go to standard error just for this check; the sink that was there before is put
    // back right after it.
    auto old = base::SetLog([](std::string_view m) { std::cerr << "klq-sync: " << base::Printable(m) << "\n"; });
    base::Error err = dc::reach(pctx, http, *base);
    (void)base::SetLog(old);
    pstop();
    if (err) return fail(dc::problemText(err));
  }
  auto [ctx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  auto got = dc::Connect(ctx, http, *base, hostName(), "Linux", openBrowser);
  stop();
  if (!got) return fail(dc::problemText(got.error()));
  // Set by saveAccount, and used only to tell the user where the token went.
  bool inKeyring = false;
  auto keys = linux::secretService(kKeyringWait);
  if (base::Error err = linux::saveAccount(places.account(), {got->Base, got->Token, got->Login}, *keys, &inKeyring))
    return fail(err.Message());
  std::cout << "Signed in as " << base::Printable(got->Login) << " at " << got->Base << "\n"
            << (inKeyring
                    ? "The token is kept in the keyring.\n"
                    : "No keyring answered: the token is kept in " + places.account() + ", readable by you only.\n");
  return 0;
}

int run(const linux::Places& places, const std::string& dir, const linux::SessionOptions& opts) {
  std::error_code missing;
  // Tested apart from loading, so that a computer never signed in gets the command to run, while
  // an account that fails to load gets its own reason. With the error_code form, a path that
  // cannot be examined counts as missing instead of throwing.
  if (!std::filesystem::exists(places.account(), missing)) return fail("not signed in: run klq-sync signin URL first");
  auto account = linux::loadAccount(places.account(), *linux::secretService(kKeyringWait));
  if (!account) return fail(account.error().Message());
  std::error_code ec;
  std::filesystem::create_directories(places.state, ec);
  base::RotateLog(places.log());
  // A log that cannot be opened does not stop the session: the sink is then left as it is.
  auto logger = base::Logger::Open(places.log());
  if (logger) {
    auto* l = logger->get();
    (void)base::SetLog([l](std::string_view m) { l->Print(m); });  // the first sink: nothing to keep
  }
  // SIGINT, SIGTERM and SIGHUP end the session: main blocked them before any thread started, and
  // one thread waits for them.
  sigset_t set;
  // These must be the signals main blocks: sigwait takes only pending, blocked ones, and one left
  // unblocked would end the process by its default action.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread takes one signal and ends. A second Ctrl+C stays pending behind main's mask, so it
  // does not cut short the stop that cancel began through ctx.
  std::thread waiter([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    base::Logf("signal %d: stopping", sig);
    cancel();
  });
  waiter.detach();
  // A copy, since the hooks below are added to the caller's options. They refer to dir and the
  // notifier, which live in this call until runSession has returned. An empty progress line just
  // clears the terminal's line.
  linux::SessionOptions o = opts;
  o.mounted = [&dir] { std::cout << "klq-sync: " << dir << " is mounted; Ctrl+C stops\n" << std::flush; };
  // A person at the terminal sees a transfer go on one line, rewritten in place.
  if (::isatty(STDOUT_FILENO))
    o.progress = [](const std::string& line) {
      // A file's name is anyone's: what a terminal would take for a command in it is written out.
      std::cout << "\r\x1b[K" << base::Printable(line) << (line.empty() ? "" : " ") << std::flush;
    };
  // Conflicts, questions and errors go to the desktop too, where a session bus offers it.
  auto notifier = linux::desktopNotifier();
  if (notifier) o.notify = [n = notifier.get()](const std::string& text) { n->show(text); };
  base::Error err = linux::runSession(ctx, places, *account, dir, hostName(), o);
  if (err) return fail(err.Message());
  return 0;
}

int status(const linux::Places& places) {
  linux::Status s;
  bool have = linux::readStatus(places, s);
  int64_t pid = linux::runner(places);
  // A status left by an earlier session must not pass for this one's. With 4100 in the status and
  // 4200 as the runner, the new session has not written its own yet, so it is starting.
  if (pid > 0 && (!have || s.pid != pid)) {
    std::cout << "klq-sync run is starting (pid " << pid << ")\n";
    return 0;
  }
  if (!have) {
    std::cout << "klq-sync is not running\n";
    return 3;
  }
  // A status may outlive its session: it is still shown, but the code is 3 when no process runs.
  std::cout << linux::statusText(s, pid > 0);
  return pid > 0 ? 0 : 3;
}

int answer(const linux::Places& places, bool yes) {
  auto q = linux::answerQuestion(places, yes);
  if (!q) return fail(q.error().Message());
  std::string text = linux::questionText(*q);
  // Only the question's first line is repeated; without a newline, find gives npos and substr
  // takes the whole text.
  std::cout << (yes ? "Yes" : "No") << ": " << base::Printable(text.substr(0, text.find('\n'))) << "\n" << std::flush;
  // The session looks for an answer every second, and its status tells when it took this one.
  for (int i = 0; i < 100; i++) {
    // 100 rounds of 100 ms make about 10 seconds, several of the session's one-second looks.
    std::this_thread::sleep_for(100ms);
    linux::Status s;
    if (!linux::readStatus(places, s) || !linux::running(places))
      return fail("klq-sync run stopped before it took the answer");
    // Tested before the question is compared: once the answer is taken the question may be gone
    // from the status, which would otherwise look like a changed question.
    if (s.answered == q->id) return 0;
    std::error_code ec;
    // While the answer file exists, or the status still shows this question, the session may yet
    // take the answer. Only with both gone is it lost.
    if (!std::filesystem::exists(places.answer(), ec) && (!s.question || s.question->id != q->id))
      return fail("the question changed before the answer was taken; see klq-sync status");
  }
  std::cout << "klq-sync run has not taken the answer yet; it will when it next looks.\n";
  return 0;
}

// Waits as answer does, about 10 seconds, but for the fixed mark kSentKept in the status, as there
// is no question id to compare. Running out of time is no failure and gives 0.
int sendKeptFiles(const linux::Places& places) {
  if (base::Error err = linux::sendKept(places)) return fail(err.Message());
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(100ms);
    linux::Status s;
    if (!linux::readStatus(places, s) || !linux::running(places))
      return fail("klq-sync run stopped before it took the word");
    if (s.answered == linux::kSentKept) {
      std::cout << "The files kept on this computer are sent.\n";
      return 0;
    }
  }
  std::cout << "klq-sync run has not taken the word yet; it will when it next looks.\n";
  return 0;
}

// Serves both pin (keep true, "1") and free (keep false, "0"): the request reaches the mount as an
// extended attribute, and its errno carries the refusal back.
int pin(const std::string& path, bool keep) {
  // Anywhere else the attribute would be set on an unrelated file.
  if (!linux::mountOf(path)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(path + ": " + std::strerror(ENOENT));
    return fail(path + " is not in a mounted KL&Q folder");
  }
  const char* v = keep ? "1" : "0";
  // The length 1 sends the digit alone, without the string's closing zero.
  if (::setxattr(path.c_str(), "user.klq.pin", v, 1, 0) == 0) return 0;
  switch (errno) {
    case ENOTSUP:
      return fail(path + " is not in a mounted KL&Q folder");
    case EBUSY:
      return fail(path + " was changed here: it stays until it is sent");
    case EINVAL:
      return fail(path + " is a local item, not one of the server's");
    default:
      return fail(path + ": " + std::strerror(errno));
  }
}

int signout(const linux::Places& places) {
  // Held to the end, so that no run starts while the state goes.
  auto held = linux::SessionLock::Take(places);
  // Take can fail for a running session or for another reason; asking running() afterwards picks
  // the message.
  if (!held) return fail(linux::running(places) ? "stop klq-sync run first" : held.error().Message());
  std::error_code missing;
  if (!std::filesystem::exists(places.account(), missing)) return fail("not signed in");
  auto keys = linux::secretService(kKeyringWait);
  auto account = linux::loadAccount(places.account(), *keys);
  // An account that cannot be loaded does not stop the sign-out: the local part goes on, and the
  // user is told to disconnect the computer on the server's side. A failed Disconnect is treated
  // alike, after 30 seconds at most.
  if (account) {
    dc::API api;
    api.Base = account->base;
    api.Token = account->token;
    api.HTTP = dc::NewHTTP();
    auto [ctx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    if (base::Error err = api.Disconnect(ctx))
      std::cerr << "klq-sync: the server did not answer; disconnect this computer in your KL&Q profile too\n";
    stop();
  } else {
    std::cerr << "klq-sync: " << account.error().Message() << "; disconnect this computer in your KL&Q profile too\n";
  }
  // Changed and local files are never removed: the cache folder stays when it holds any. Of two
  // paths that differ only in letter case the server holds one at most, whatever their records say.
  bool own = false;
  // The store is open only inside this if, so it is closed before its files are removed below.
  if (auto store = linux::Store::Open(places.store())) {
    std::error_code ec;
    std::set<std::string> folded;
    for (auto it = std::filesystem::recursive_directory_iterator(places.cache(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Makes the path relative for the store: with the cache at "/s/cache" (8 characters),
      // "/s/cache/a/b.txt" is cut at 9 and gives "a/b.txt". It relies on cache() having no slash
      // at its end.
      std::string rel = it->path().string().substr(places.cache().size() + 1);
      auto m = (*store)->get(rel);
      // One item is enough to keep the whole cache folder: one without a record, one not in sync,
      // or one whose folded name was already seen. With "A.txt" and "a.txt" both recorded as in
      // sync, the second insert fails and sets own.
      if (!m || !m->inSync || !folded.insert(base::FoldKey(rel)).second) own = true;
    }
  }
  // Comes after Disconnect, which needs the token, and takes the same keyring object so that a
  // token kept there can go too.
  linux::removeAccount(places.account(), *keys);
  std::error_code ec;
  dc::RemoveState(places.engine());
  std::filesystem::remove(places.store(), ec);
  // The "-wal" and "-shm" files belong to the database beside them, so they go with it; a new
  // store must not start next to an old one's log.
  std::filesystem::remove(places.store() + "-wal", ec);
  std::filesystem::remove(places.store() + "-shm", ec);
  std::filesystem::remove(places.status(), ec);
  if (own) {
    std::string kept = places.state + "/kept-files";
    std::filesystem::rename(places.cache(), kept, ec);
    std::cout << "Signed out. Files that were not sent are kept in " << kept << "\n";
  } else {
    std::filesystem::remove_all(places.cache(), ec);
    std::cout << "Signed out.\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  // Stays null for an unknown word, and usage then prints the whole text.
  const command* cmdOf = nullptr;
  for (auto& c : kCommands)
    if (args[0] == c.name) cmdOf = &c;
  // Looked for in all arguments before anything runs, so "signout --help" signs nothing out. The
  // bare word "help" counts only in first place, told by its address, so "pin help" still means a
  // file of that name.
  for (auto& a : args) {
    if (a == "--version") {
      std::cout << "klq-sync " << KLQ_VERSION_TEXT << "\n";
      return 0;
    }
    if (a == "--help" || a == "-h" || (a == "help" && &a == &args[0])) return usage(cmdOf, true);
  }
  if (!cmdOf) return usage();
  linux::useLanguage(env);
  linux::Places places = linux::placesFrom(env);
  const std::string& cmd = args[0];
  if (cmd == "run") {
    // Threads inherit the mask of the one that starts them, so this has to come before run, where
    // reading the keyring may already start a thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Each command checks its number of arguments here; a wrong number matches no branch and falls
  // through to the usage at the end, with code 2.
  if (cmd == "signin" && args.size() == 2) return signin(places, args[1]);
  if (cmd == "run") {
    std::string dir = linux::defaultFolder(env);
    linux::SessionOptions opts;
    for (size_t i = 1; i < args.size(); i++) {
      // "--folder" as the last word has no value, so it falls to the else branch and shows the
      // usage.
      if (args[i] == "--folder" && i + 1 < args.size()) {
        dir = args[++i];
      } else if (args[i] == "--send-existing") {
        opts.sendExisting = true;
      } else {
        return usage();
      }
    }
    // Gives one spelling for the folder: from /home/u, "./Work/" becomes "/home/u/Work/", and the
    // loop below takes off the last slash. The size test there keeps "/" itself from becoming
    // empty.
    dir = std::filesystem::absolute(dir).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // A person at the terminal is told each question as it opens.
    if (::isatty(STDOUT_FILENO)) opts.say = [](const std::string& text) { std::cout << "\n" << base::Printable(text, true) << std::flush; };
    return run(places, dir, opts);
  }
  if (cmd == "status" && args.size() == 1) return status(places);
  if (cmd == "answer" && args.size() == 2 && (args[1] == "yes" || args[1] == "no"))
    return answer(places, args[1] == "yes");
  if (cmd == "send-kept" && args.size() == 1) return sendKeptFiles(places);
  if ((cmd == "pin" || cmd == "free") && args.size() == 2) return pin(args[1], cmd == "pin");
  if (cmd == "signout" && args.size() == 1) return signout(places);
  return usage();
}
