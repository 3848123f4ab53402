// klq-sync: the KL&Q folder on Linux.
//
//   klq-sync signin URL        sign this computer in through the browser
//   klq-sync run [--folder D] [--send-existing]
//                              mount the folder (default ~/KL&Q) and sync until Ctrl+C; local files
//                              found at the first run wait for an answer unless --send-existing
//   klq-sync status            what the running session shows, and the question it asks
//   klq-sync answer yes|no     answer that question
//   klq-sync send-kept         send the files an answer "no" kept on this computer after all
//   klq-sync pin PATH          keep a file or folder on this computer
//   klq-sync free PATH         drop downloaded content, keeping the files listed
//   klq-sync signout           disconnect this computer and remove its copies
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
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "deskclient/connect.h"
#include "deskclient/engine.h"
#include "linux/keyring.h"
#include "linux/program.h"
#include "linux/store.h"

namespace {

using namespace klq;
using namespace std::chrono_literals;

// How long the keyring has to answer before the token is kept in the file, or reading it fails.
constexpr auto kKeyringWait = 5s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || !buf[0]) return "linux";
  return buf;
}

int usage() {
  std::cerr
      << "usage: klq-sync signin URL | run [--folder DIR] [--send-existing] | status | answer yes|no | send-kept |"
         " pin PATH | free PATH | signout\n";
  return 2;
}

int fail(const std::string& what) {
  std::cerr << "klq-sync: " << base::Printable(what, true) << "\n";
  return 1;
}

// Opens url with xdg-open without waiting for the browser.
base::Error openBrowser(const std::string& url) {
  std::cout << "Open this address in your browser if it does not open by itself:\n  " << url << "\n" << std::flush;
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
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
  std::thread([pid] {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

int signin(const linux::Places& places, const std::string& url) {
  auto base = dc::CleanBase(url);
  if (!base) return fail(base.error().Message());
  auto [ctx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  auto got = dc::Connect(ctx, dc::NewHTTP(), *base, hostName(), "Linux", openBrowser);
  stop();
  if (!got) return fail(dc::problemText(got.error()));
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
  if (!std::filesystem::exists(places.account(), missing)) return fail("not signed in: run klq-sync signin URL first");
  auto account = linux::loadAccount(places.account(), *linux::secretService(kKeyringWait));
  if (!account) return fail(account.error().Message());
  std::error_code ec;
  std::filesystem::create_directories(places.state, ec);
  auto logger = base::Logger::Open(places.log());
  if (logger) {
    auto* l = logger->get();
    (void)base::SetLog([l](std::string_view m) { l->Print(m); });  // the first sink: nothing to keep
  }
  // SIGINT, SIGTERM and SIGHUP end the session: main blocked them before any thread started, and
  // one thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread waiter([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    base::Logf("signal %d: stopping", sig);
    cancel();
  });
  waiter.detach();
  std::cout << "klq-sync: " << dir << " is mounted; Ctrl+C stops\n" << std::flush;
  base::Error err = linux::runSession(ctx, places, *account, dir, hostName(), opts);
  if (err) return fail(err.Message());
  return 0;
}

int status(const linux::Places& places) {
  linux::Status s;
  if (!linux::readStatus(places, s)) {
    std::cout << "klq-sync is not running\n";
    return 3;
  }
  bool running = linux::running(s);
  std::cout << linux::statusText(s, running);
  return running ? 0 : 3;
}

int answer(const linux::Places& places, bool yes) {
  auto q = linux::answerQuestion(places, yes);
  if (!q) return fail(q.error().Message());
  std::string text = linux::questionText(*q);
  std::cout << (yes ? "Yes" : "No") << ": " << base::Printable(text.substr(0, text.find('\n'))) << "\n" << std::flush;
  // The session looks for an answer every second, and its status tells when it took this one.
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(100ms);
    linux::Status s;
    if (!linux::readStatus(places, s) || !linux::running(s))
      return fail("klq-sync run stopped before it took the answer");
    if (s.answered == q->id) return 0;
    std::error_code ec;
    if (!std::filesystem::exists(places.answer(), ec) && (!s.question || s.question->id != q->id))
      return fail("the question changed before the answer was taken; see klq-sync status");
  }
  std::cout << "klq-sync run has not taken the answer yet; it will when it next looks.\n";
  return 0;
}

int sendKeptFiles(const linux::Places& places) {
  if (base::Error err = linux::sendKept(places)) return fail(err.Message());
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(100ms);
    linux::Status s;
    if (!linux::readStatus(places, s) || !linux::running(s))
      return fail("klq-sync run stopped before it took the word");
    if (s.answered == linux::kSentKept) {
      std::cout << "The files kept on this computer are sent.\n";
      return 0;
    }
  }
  std::cout << "klq-sync run has not taken the word yet; it will when it next looks.\n";
  return 0;
}

int pin(const std::string& path, bool keep) {
  const char* v = keep ? "1" : "0";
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
  linux::Status s;
  if (linux::readStatus(places, s) && linux::running(s)) return fail("stop klq-sync run first");
  std::error_code missing;
  if (!std::filesystem::exists(places.account(), missing)) return fail("not signed in");
  auto keys = linux::secretService(kKeyringWait);
  auto account = linux::loadAccount(places.account(), *keys);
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
  // Changed and local files are never removed: the cache folder stays when it holds any.
  bool own = false;
  if (auto store = linux::Store::Open(places.store())) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(places.cache(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = it->path().string().substr(places.cache().size() + 1);
      auto m = (*store)->get(rel);
      if (!m || !m->inSync) own = true;
    }
  }
  linux::removeAccount(places.account(), *keys);
  std::error_code ec;
  dc::RemoveState(places.engine());
  std::filesystem::remove(places.store(), ec);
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
  linux::useLanguage(env);
  linux::Places places = linux::placesFrom(env);
  const std::string& cmd = args[0];
  if (cmd == "run") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  if (cmd == "signin" && args.size() == 2) return signin(places, args[1]);
  if (cmd == "run") {
    std::string dir = linux::defaultFolder(env);
    linux::SessionOptions opts;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--folder" && i + 1 < args.size()) {
        dir = args[++i];
      } else if (args[i] == "--send-existing") {
        opts.sendExisting = true;
      } else {
        return usage();
      }
    }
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
