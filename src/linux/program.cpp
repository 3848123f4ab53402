#include "linux/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/queue.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "linux/folder.h"
#include "linux/internal.h"
#include "linux/mount.h"
#include "tr/tr.h"

namespace klq::linux {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kPassEvery = 30s;
constexpr auto kQuiet = 4s;

std::string home(const std::function<std::string(const char*)>& env) {
  std::string h = env("HOME");
  return h.empty() ? "." : h;
}

std::string lastName(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string n = p.substr(p.rfind('/') + 1);
  return n.empty() ? "/" : n;
}

// The sign of an account file whose token is in the keyring.
constexpr const char* kInKeyring = "keyring";

}  // namespace

Error writePrivate(const std::string& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  if (ec) return osError("mkdir", file, ec.value());
  std::string tmp = file + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("create", tmp, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = osError("chmod", tmp, errno);
  for (size_t at = 0; !err && at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = osError("write", tmp, errno);
    else at += size_t(n);
  }
  if (!err && ::fsync(fd) != 0) err = osError("sync", tmp, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = osError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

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
            {"kept", s.kept}};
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

bool running(const Status& s) { return s.pid > 0 && (::kill(pid_t(s.pid), 0) == 0 || errno == EPERM); }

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
  return out;
}

Error sendKept(const Places& places) {
  Status s;
  if (!readStatus(places, s) || !running(s)) return base::New("klq-sync is not running");
  if (s.kept == 0) return base::New("no files are kept on this computer only");
  return leaveSendKept(places.answer());
}

Result<Question> answerQuestion(const Places& places, bool yes) {
  Status s;
  if (!readStatus(places, s) || !running(s)) return base::Fail(base::New("klq-sync is not running"));
  if (!s.question) return base::Fail(base::New("no question is waiting for an answer"));
  KLQ_TRY(leaveAnswer(places.answer(), *s.question, yes));
  return *s.question;
}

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
  KLQ_TRY(Prepare(dir));
  KLQ_TRY_ASSIGN(std::shared_ptr<Folder> folder, Folder::Open(places.cache(), places.store()));
  auto api = std::make_shared<dc::API>();
  api->Base = account.base;
  api->Token = account.token;
  api->HTTP = dc::NewHTTP();
  std::shared_ptr<dc::Engine> e = dc::NewEngine(api, folder, places.engine());
  e->Host = host;
  e->Quiet = kQuiet;
  base::Signal nudged;
  folder->nudge = [&nudged] { nudged.Notify(); };
  folder->connect(e);
  e->Verify();
  KLQ_TRY_ASSIGN(std::unique_ptr<Mount> mount, Mount::Start(folder, dir));
  base::Logf("mounted %s", dir);

  Status st;
  st.pid = ::getpid();
  st.folder = dir;
  Asking asking(places.answer(), opts.sendExisting, opts.say);
  auto publish = [&](const std::string& line) {
    st.line = line;
    st.unsent = e->Unsent();
    st.answered = asking.taken();
    st.kept = e->Kept();
    if (Error err = writePrivate(places.status(), encodeStatus(st))) base::Logf("status: %v", err);
  };
  publish(tr::T("Запускаюсь"));
  bool first = true;
  auto last = std::chrono::steady_clock::now();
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
    st.conflicts.insert(st.conflicts.end(), rep.Conflicts.begin(), rep.Conflicts.end());
    if (st.conflicts.size() > 20) st.conflicts.erase(st.conflicts.begin(), st.conflicts.end() - 20);
    // The questions wait for `klq-sync answer`.
    st.question = asking.look(*e);
    if (Error serr = e->Save()) base::Logf("save: %v", serr);
    std::string line;
    if (err) {
      base::Logf("sync: %v", err);
      const auto* se = base::As<dc::StatusError>(err);
      line = tr::T(se && se->Code == 401 ? "Сервер не принимает запросы" : "Нет связи с сервером");
    } else if (int n = folder->keeping(); n > 0) {
      line = tr::F("Загружается для работы без сети: %d", n);
    } else if (rep.Failed > 0) {
      line = tr::F("Ждут обновления: %d (файлы заняты или нет доступа)", rep.Failed);
    } else if (!rep.Offline.empty()) {
      line = tr::F("Хранилище недоступно: %s", rep.Offline[0]);
    } else if (size_t n = e->Unsent().size(); n > 0) {
      line = tr::F("Не отправлено на сервер: %d", n);
    } else {
      line = tr::T("Всё обновлено");
    }
    publish(line);
    first = false;
    // The next pass: a local change that rested, a nudge, or the half minute.
    while (!ctx.Done()) {
      auto [tick, stop] = base::WithTimeout(ctx, 1s);
      bool woke = !nudged.Wait(tick);
      stop();
      if (ctx.Done()) break;
      if (woke) break;
      if (asking.take(*e)) break;  // the pass that acts on it, at once
      auto now = std::chrono::steady_clock::now();
      if (now - last >= kPassEvery || (now - last >= 2s && e->Waiting())) break;
      if (std::string s = e->Sending(); !s.empty()) publish(tr::F("Отправляется: %s", lastName(s)));
    }
  }
  Error stopErr = mount->Stop();
  folder->disconnect();
  if (Error serr = e->Save()) base::Logf("save: %v", serr);
  st.pid = 0;
  st.question.reset();
  publish(st.line);
  base::Logf("unmounted %s", dir);
  return stopErr;
}

}  // namespace klq::linux
