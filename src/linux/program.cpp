#include "linux/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <cstring>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/text.h"
#include "deskclient/api.h"
#include "deskclient/connect.h"
#include "deskclient/engine.h"
#include "deskclient/usage.h"
#include "linux/folder.h"
#include "linux/internal.h"
#include "linux/mount.h"
#include "tr/tr.h"

namespace klq::linux {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kQuiet = 4s;

// With HOME empty the result is ".", and paths built on it are relative to the working directory.
std::string home(const std::function<std::string(const char*)>& env) {
  std::string h = env("HOME");
  return h.empty() ? "." : h;
}

// "/a/b/" gives "b", and a name without a slash comes back whole, since npos + 1 is 0. An empty
// path or one of slashes only gives "/".
std::string lastName(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string n = p.substr(p.rfind('/') + 1);
  return n.empty() ? "/" : n;
}

// The line of a transfer under way: "Sending: name — 48 MB / 200 MB, 12 MB/s", the rate since the
// file began.
class Meter {
 public:
  std::string line(const std::string& path, int64_t done, int64_t size, bool up) {
    auto now = std::chrono::steady_clock::now();
    if (path != path_ || done < from_) {
      path_ = path;
      from_ = done;
      at_ = now;
    }
    std::string text = up ? tr::F("Отправляется: %s", lastName(path)) : tr::F("Скачивается: %s", lastName(path));
    text += " — " + dc::sizeText(done) + " / " + dc::sizeText(size);
    double secs = std::chrono::duration<double>(now - at_).count();
    if (secs >= 1 && done > from_) text += ", " + dc::sizeText(int64_t(double(done - from_) / secs)) + "/s";
    return text;
  }

 private:
  std::string path_;
  int64_t from_ = 0;
  std::chrono::steady_clock::time_point at_;
};

// The status line after a pass that reached the server: "Up to date" only when nothing is due.
std::string passLineOf(const dc::Report& rep, bool asking, int keeping, bool waiting, size_t unsent) {
  if (asking) return dc::upperFirst(tr::T("ждёт вашего решения"));
  if (keeping > 0) return tr::F("Загружается для работы без сети: %d", keeping);
  if (rep.Failed > 0) return tr::F("Ждут обновления: %d (файлы заняты или нет доступа)", rep.Failed);
  if (!rep.Offline.empty()) return tr::F("Хранилище недоступно: %s", rep.Offline[0]);
  if (rep.Waiting || waiting) return tr::T("Отправляю последние изменения");
  if (unsent > 0) return tr::F("Не отправлено на сервер: %d", unsent);
  return tr::T("Всё обновлено");
}

// The sign of an account file whose token is in the keyring.
constexpr const char* kInKeyring = "keyring";

}  // namespace

// Replaces file in one step: a reader sees the old text or the new, never a part. The temporary
// file lies in the same folder because rename cannot cross file systems. On failure it is removed
// and the old file stays.
Error writePrivate(const std::string& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (ec) return osError("mkdir", file, ec.value());
  std::string tmp = file + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("create", tmp, errno);
  Error err;
  // The mode given to open counts only for a file it creates; a ".new" left from an earlier run
  // would keep its old mode.
  if (::fchmod(fd, 0600) != 0) err = osError("chmod", tmp, errno);
  // write may take less than asked: of 10 bytes it may accept 6, and the next round then sends the
  // 4 from offset 6.
  for (size_t at = 0; !err && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = osError("write", tmp, errno);
    else at += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = osError("sync", tmp, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = osError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Each variable falls back separately: with HOME=/home/u, a relative XDG_CONFIG_HOME gives
// /home/u/.config/klq while an absolute XDG_STATE_HOME is still used.
Places placesFrom(const std::function<std::string(const char*)>& env) {
  Places p;
  std::string c = env("XDG_CONFIG_HOME"), s = env("XDG_STATE_HOME");
  // Only absolute paths count; others are to be ignored.
  if (c.empty() || c[0] != '/') c = home(env) + "/.config";
  if (s.empty() || s[0] != '/') s = home(env) + "/.local/state";
  p.config = c + "/klq";
  p.state = s + "/klq";
  return p;
}

std::string defaultFolder(const std::function<std::string(const char*)>& env) { return home(env) + "/KL&Q"; }

Error saveAccount(const std::string& file, const Account& a, Keyring& keys, bool* inKeyring) {
  json j = {{"base", a.base}, {"login", a.login}};
  Error kept = keys.store(file, "KL&Q: " + a.login + " at " + a.base, a.token);
  if (kept) {
    base::Logf("keyring: %v; the token is kept in %s", kept, file);
    j["token"] = a.token;
  } else {
    j["token_in"] = kInKeyring;
  }
  Error err = writePrivate(file, j.dump(2) + "\n");
  if (err && !kept) (void)keys.clear(file);  // no file would name it
  if (inKeyring) *inKeyring = !err && !kept;
  return err;
}

Result<Account> loadAccount(const std::string& file, Keyring& keys) {
  KLQ_TRY_ASSIGN(std::string text, base::ReadWholeFile(file));
  json j = json::parse(text, nullptr, false);
  const bool inKeyring = j.is_object() && j.contains("token_in") && j["token_in"] == kInKeyring;
  if (!j.is_object() || !j.contains("base") || !j["base"].is_string() ||
      (!inKeyring && (!j.contains("token") || !j["token"].is_string())))
    return base::Fail(base::Errorf("%s holds no account", file));
  Account a;
  a.base = j["base"].get<std::string>();
  if (j.contains("login") && j["login"].is_string()) a.login = j["login"].get<std::string>();
  if (!inKeyring) {
    a.token = j["token"].get<std::string>();
    return a;
  }
  auto token = keys.lookup(file);
  if (!token && base::Is(token.error(), base::ErrNotFound))
    return base::Fail(base::New("the keyring no longer has the token of this computer: sign in again"));
  if (!token)
    return base::Fail(
        base::Errorf("the token of this computer is in the keyring, which does not answer: %v", token.error()));
  a.token = std::move(*token);
  return a;
}

void removeAccount(const std::string& file, Keyring& keys) {
  // The keyring is cleared whatever the file says: a sign-in that kept the token in the file may
  // have left an older one there.
  if (Error err = keys.clear(file)) base::Logf("keyring: %v", err);
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

std::string encodeStatus(const Status& s) {
  json j = {{"pid", s.pid},       {"folder", s.folder},       {"line", s.line},
            {"unsent", s.unsent}, {"conflicts", s.conflicts}, {"answered", s.answered},
            {"kept", s.kept},     {"failed", s.failed}};
  if (const auto& q = s.question)
    j["question"] = {{"kind", q->kind}, {"id", q->id}, {"paths", q->paths}, {"files", q->files}};
  return j.dump(2) + "\n";
}

bool decodeStatus(const std::string& text, Status& s) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    s.pid = j.value("pid", int64_t(0));
    s.folder = j.value("folder", std::string());
    s.line = j.value("line", std::string());
    s.unsent = j.value("unsent", std::map<std::string, std::string>());
    s.conflicts = j.value("conflicts", std::vector<std::string>());
    s.answered = j.value("answered", std::string());
    s.kept = j.value("kept", 0);
    s.failed = j.value("failed", std::vector<std::string>());
    s.question.reset();
    if (j.contains("question") && j["question"].is_object()) {
      const json& q = j["question"];
      Question got;
      got.kind = q.value("kind", std::string());
      got.id = q.value("id", std::string());
      got.paths = q.value("paths", std::vector<std::string>());
      got.files = q.value("files", 0);
      if ((got.kind != kFirstRun && got.kind != kDeletions) || got.id.empty()) return false;
      s.question = std::move(got);
    }
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

bool readStatus(const Places& places, Status& s) {
  auto text = base::ReadWholeFile(places.status());
  return text && decodeStatus(*text, s);
}

Result<std::unique_ptr<SessionLock>> SessionLock::Take(const Places& places) {
  std::error_code ec;
  std::filesystem::create_directories(places.state, ec);
  int fd = ::open(places.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(osError("open", places.lock(), errno));
  // A status look holds the lock shared for a moment: that is no session.
  for (int i = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; i++) {
    if (errno != EWOULDBLOCK || i >= 20) {
      int code = errno;
      ::close(fd);
      if (code != EWOULDBLOCK) return base::Fail(osError("lock", places.lock(), code));
      return base::Fail(base::Errorf("another klq-sync run (pid %d) uses %s: one runs at a time; stop it first",
                                     runner(places), places.state));
    }
    std::this_thread::sleep_for(50ms);
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
    base::Logf("%s: %s", places.lock(), std::strerror(errno));
  return std::unique_ptr<SessionLock>(new SessionLock(fd));
}

SessionLock::~SessionLock() { ::close(fd_); }

int64_t runner(const Places& places) {
  int fd = ::open(places.lock().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int64_t pid = 0;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    pid = n > 0 ? std::strtoll(buf, nullptr, 10) : 0;
    if (pid <= 0) pid = 1;
  }
  ::close(fd);
  return pid;
}

std::string statusText(const Status& s, bool running) {
  std::string out;
  if (!running) {
    out += "klq-sync is not running";
    if (!s.folder.empty()) out += " (last folder: " + s.folder + ")";
    out += "\n";
    if (s.line.empty()) return out;
    out += "last status: ";
  } else {
    out += s.folder + ": ";
  }
  out += s.line + "\n";
  // What the last pass could not do, each with its reason.
  for (auto& f : s.failed) out += "  " + f + "\n";
  // The question is asked of a running session only; the next run asks again.
  const Question* q = running && s.question ? &*s.question : nullptr;
  if (q) out += "\n" + questionText(*q) + kAnswerWith + "\n\n";
  // Grouped by reason, as the client's list of unsent files is; the question's own files are
  // listed with it.
  std::set<std::string> asked;
  if (q && q->kind == kFirstRun) asked.insert(q->paths.begin(), q->paths.end());
  std::map<std::string, std::vector<std::string>> groups;
  for (auto& [p, why] : s.unsent)
    if (!asked.contains(p)) groups[tr::T(why)].push_back(p);
  if (!groups.empty()) {
    out += tr::T("Эти файлы есть на компьютере, но не отправлены на сервер.") + "\n";
    for (auto& [why, paths] : groups) {
      out += "  " + why + ":\n";
      for (auto& p : paths) out += "    " + p + "\n";
    }
  }
  if (running && s.kept > 0)
    out += tr::F("Отправить оставленные на компьютере: %d", s.kept) + " — " + kSendKeptWith + "\n";
  for (auto& c : s.conflicts)
    out += "  " + tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s».", lastName(c)) + "\n";
  // The reasons may be the server's own texts.
  return base::Printable(out, true);
}

Error sendKept(const Places& places) {
  Status s;
  if (!running(places) || !readStatus(places, s)) return base::New("klq-sync is not running");
  if (s.kept == 0) return base::New("no files are kept on this computer only");
  return leaveSendKept(places.answer());
}

Result<Question> answerQuestion(const Places& places, bool yes) {
  Status s;
  if (!running(places) || !readStatus(places, s)) return base::Fail(base::New("klq-sync is not running"));
  if (!s.question) return base::Fail(base::New("no question is waiting for an answer"));
  KLQ_TRY(leaveAnswer(places.answer(), *s.question, yes));
  return *s.question;
}

// The first variable that is not empty decides, even when its language is not in the catalog.
// "ru_RU.UTF-8" is cut to "ru_RU" and tried as "ru-RU", then as "ru"; of a list such as "ru:en"
// only the first entry counts.
void useLanguage(const std::function<std::string(const char*)>& env) {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(var);
    if (v.empty()) continue;
    v = v.substr(0, v.find(':'));
    v = v.substr(0, v.find('.'));
    if (v == "C" || v == "POSIX") break;
    std::string dashed = v;
    for (char& c : dashed)
      if (c == '_') c = '-';
    if (tr::Set(dashed) || tr::Set(v.substr(0, v.find('_')))) return;
    break;
  }
  (void)tr::Set("en");  // the catalog always has English
}

Error runSession(const base::Context& ctx, const Places& places, const Account& account, const std::string& dir,
                 const std::string& host, const SessionOptions& opts) {
  KLQ_TRY_ASSIGN(std::unique_ptr<SessionLock> held, SessionLock::Take(places));
  KLQ_TRY(Prepare(dir));
  KLQ_TRY_ASSIGN(std::shared_ptr<Folder> folder, Folder::Open(places.cache(), places.store()));
  auto api = std::make_shared<dc::API>();
  api->Base = account.base;
  api->Token = account.token;
  api->HTTP = dc::NewHTTP();
  std::shared_ptr<dc::Engine> e = dc::NewEngine(api, folder, places.engine());
  e->Host = host;
  e->Quiet = kQuiet;
  e->NameBytes = kNameBytes;
  base::Signal nudged;
  folder->nudge = [&nudged] { nudged.Notify(); };
  folder->connect(e);
  e->Verify();
  KLQ_TRY_ASSIGN(std::unique_ptr<Mount> mount, Mount::Start(folder, dir));
  base::Logf("mounted %s", dir);
  if (opts.mounted) opts.mounted();

  Status st;
  st.pid = ::getpid();
  st.folder = dir;
  Asking asking(places.answer(), opts.sendExisting, opts.say);
  // The status is written by the loop after each pass and, while content goes up or down, by the
  // reporter every second: st is shared.
  std::mutex stMu;
  std::string passLine;  // the line the loop last wrote, shown again once a transfer is over
  auto publish = [&](const std::string& line, bool loop = true) {
    auto unsent = e->Unsent();
    unsent.merge(folder->unsent());
    std::string taken = loop ? asking.taken() : "";  // asking is the loop's own
    int kept = e->Kept();
    std::lock_guard l(stMu);
    if (loop) {
      passLine = line;
      st.answered = taken;
    }
    st.line = line;
    st.unsent = std::move(unsent);
    st.kept = kept;
    if (Error err = writePrivate(places.status(), encodeStatus(st))) base::Logf("status: %v", err);
  };
  auto setQuestion = [&](std::optional<Question> q) {
    std::lock_guard l(stMu);
    st.question = std::move(q);
  };
  publish(tr::T("Запускаюсь"));

  // The transfer under way, as the status and the terminal show it.
  base::Signal quit;
  std::thread reporter([&] {
    Meter meter;
    bool showing = false;
    for (;;) {
      auto [tick, stopTick] = base::WithTimeout(base::Context::Background(), 1s);
      bool over = !quit.Wait(tick);
      stopTick();
      if (over) break;
      auto up = e->SendingNow();
      auto down = folder->receiving();
      std::string line;
      if (!up.Path.empty())
        line = meter.line(up.Path, up.Done, up.Size, true);
      else if (!down.path.empty())
        line = meter.line(down.path, down.done, down.size, false);
      if (line.empty()) {
        if (showing) {
          if (opts.progress) opts.progress("");
          std::string back;
          {
            std::lock_guard l(stMu);
            back = passLine;
          }
          publish(back, false);
        }
        showing = false;
        continue;
      }
      showing = true;
      publish(line, false);
      if (opts.progress) opts.progress(line);
    }
    if (showing && opts.progress) opts.progress("");
  });

  bool first = true;
  auto last = std::chrono::steady_clock::now();
  // After a pass that could not reach the server the next waits longer, up to the half minute.
  std::chrono::seconds backoff = 2s;
  std::string lastErr, lastAsked;
  while (!ctx.Done()) {
    if (first) publish(tr::T("Читаю список файлов"));
    auto [rep, err] = e->Sync(ctx);
    folder->passed();
    last = std::chrono::steady_clock::now();
    if (ctx.Done()) break;
    if (rep.Changed > 0 || rep.Failed > 0 || rep.Sent > 0 || first)
      base::Logf("sync: %d changed, %d sent, %d failed, first failure: %v", rep.Changed, rep.Sent, rep.Failed,
                 rep.Err);
    for (auto& c : rep.Conflicts) base::Logf("conflict: the version of this computer is %s", c);
    if (!rep.Conflicts.empty() && opts.notify)
      opts.notify(
          rep.Conflicts.size() == 1
              ? tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s».", lastName(rep.Conflicts[0]))
              : tr::F("На сервере уже есть другая версия. Ваша сохранена рядом: «%s» и ещё %d.",
                      lastName(rep.Conflicts[0]), rep.Conflicts.size() - 1));
    {
      std::lock_guard l(stMu);
      st.conflicts.insert(st.conflicts.end(), rep.Conflicts.begin(), rep.Conflicts.end());
      if (st.conflicts.size() > 20) st.conflicts.erase(st.conflicts.begin(), st.conflicts.end() - 20);
      st.failed = rep.Failures;
    }
    // Files written through the mount since it started are the user's changes, not files found
    // at the first run: a first-run question about those alone is not asked.
    if (auto [paths, answer] = e->FirstFiles();
        answer && !paths.empty() &&
        std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return folder->madeHere(p); })) {
      base::Logf("first run: the %d local files were all written through the folder since it started: sent",
                 paths.size());
      answer(true);
      nudged.Notify();
    }
    // The questions wait for `klq-sync answer`.
    auto q = asking.look(*e);
    if (q && opts.notify && q->id != lastAsked) opts.notify(questionText(*q));
    lastAsked = q ? q->id : "";
    setQuestion(q);
    if (Error serr = e->Save()) base::Logf("save: %v", serr);
    std::string line;
    if (err) {
      const bool began = lastErr.empty();
      // Once per outage and cause, not once per retry.
      if (std::string m = err.Message(); m != lastErr) base::Logf("sync: %v", err);
      lastErr = err.Message();
      const auto* se = base::As<dc::StatusError>(err);
      line = tr::T(se && se->Code == 401 ? "Сервер не принимает запросы" : "Нет связи с сервером");
      if (began && opts.notify) opts.notify(line);
    } else {
      if (!lastErr.empty()) base::Logf("sync: the server answers again");
      lastErr.clear();
      backoff = 2s;
      line =
          passLineOf(rep, q.has_value(), folder->keeping(), e->Touched(), e->Unsent().size() + folder->unsent().size());
    }
    publish(line);
    first = false;
    // The next pass: a local change that rested, a nudge, or the half minute; after a failed pass,
    // not before its back-off.
    const std::chrono::seconds wait = err ? backoff : 2s;
    if (err) backoff = std::min<std::chrono::seconds>(backoff * 2, opts.passEvery);
    while (!ctx.Done()) {
      auto [tick, stop] = base::WithTimeout(ctx, 1s);
      bool woke = !nudged.Wait(tick);
      stop();
      if (ctx.Done()) break;
      auto now = std::chrono::steady_clock::now();
      if (woke && (!err || now - last >= wait)) break;
      if (asking.take(*e)) break;  // the pass that acts on it, at once
      // A pass that left work for the next (rep.Waiting) is followed at once, as local changes are.
      if (now - last >= opts.passEvery || (now - last >= wait && (e->Due() || (!err && rep.Waiting)))) break;
      // Local changes wait for their rest: the status says that they are due.
      if (!err && line == tr::T("Всё обновлено") && e->Touched())
        publish(line = tr::T("Отправляю последние изменения"));
    }
  }
  quit.Notify();
  reporter.join();
  // Transfers end first: a program's read waiting for a download that stalls would hold the
  // unmount for as long as the server keeps it waiting.
  folder->disconnect();
  Error stopErr = mount->Stop();
  if (Error serr = e->Save()) base::Logf("save: %v", serr);
  st.pid = 0;
  setQuestion(std::nullopt);
  publish(st.line);
  base::Logf("unmounted %s", dir);
  return stopErr;
}

}  // namespace klq::linux
