/*
 * Turns what the sync engine cannot decide alone into a question with an id, and carries the
 * user's reply back through a small JSON file. The session loop calls look after a pass to find
 * and announce the open question. Another process writes the reply with leaveAnswer or
 * leaveSendKept, and takeAnswer consumes it and calls the engine. The two sides share only the
 * file and the id, so a reply counts only while the same question is still open.
 */
#include "linux/questions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/log.h"
#include "deskclient/engine.h"
#include "linux/program.h"
#include "tr/tr.h"

namespace klq::linux {

namespace {

using json = nlohmann::json;

// An answer file is a line of JSON; anything longer is not one.
constexpr off_t kMaxAnswer = 4096;

// The id depends on content alone: kind, file count and paths in their order. An unchanged
// question keeps its id from look to look, while one more path gives a new id and makes an earlier
// answer stale.
std::string idOf(const Question& q) {
  std::string text = q.kind + "\n" + std::to_string(q.files);
  for (auto& p : q.paths) text += "\n" + p;
  return base::Sha256Hex(text).substr(0, 16);
}

std::string lines(const std::vector<std::string>& paths) {
  std::string out;
  for (auto& p : paths) out += "    " + p + "\n";
  return out;
}

// The text of an answer file this user left, or nothing.
std::optional<std::string> readOwn(const std::string& file) {
  // O_NONBLOCK keeps a FIFO under this name from hanging the session loop; O_NOFOLLOW makes a
  // symlink fail to open.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Checked on the open descriptor, not the path, so the file examined is the file read. The mask
  // 022 refuses one that group or others may write.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
      st.st_size <= kMaxAnswer) {
    // One byte over the limit, so a file that grew after fstat shows itself: 4096 bytes read are
    // accepted, 4097 are not.
    std::string buf(size_t(kMaxAnswer) + 1, '\0');
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0 && n <= kMaxAnswer) text = buf.substr(0, size_t(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// First-run files come before deletions: while both are pending, only the first-run question is
// seen.
std::optional<Question> openQuestion(dc::Engine& e, std::function<void(bool)>* answer) {
  Question q;
  std::function<void(bool)> a;
  if (auto [paths, give] = e.FirstFiles(); !paths.empty()) {
    q.kind = kFirstRun;
    q.paths = std::move(paths);
    a = std::move(give);
  } else if (auto [names, files, give] = e.Deletions(); !names.empty()) {
    q.kind = kDeletions;
    q.paths = std::move(names);
    q.files = files;
    a = std::move(give);
  } else {
    return std::nullopt;
  }
  q.id = idOf(q);
  if (answer) *answer = std::move(a);
  return q;
}

std::string questionText(const Question& q) {
  if (q.kind == kFirstRun)
    return tr::F("В папке KL&Q есть файлы, которых нет на сервере или которые там другие: %d.", q.paths.size()) + "\n" +
           lines(q.paths) + tr::T("Отправить их на сервер?") + "\n" +
           tr::T("«Нет» оставит их только на этом компьютере; отправить можно будет и позже, из меню значка KL&Q.") +
           "\n";
  return tr::F("На этом компьютере удалено много файлов: %d.", q.files) + "\n" + lines(q.paths) +
         tr::T("Удалить их и на сервере? Они попадут в корзину KL&Q.") + "\n" + tr::T("«Нет» вернёт файлы на место.") +
         "\n";
}

Error leaveAnswer(const std::string& file, const Question& q, bool yes) {
  json j = {{"question", q.id}, {"answer", yes ? "yes" : "no"}};
  return writePrivate(file, j.dump() + "\n");
}

Error leaveSendKept(const std::string& file) {
  json j = {{"send", "kept"}};
  return writePrivate(file, j.dump() + "\n");
}

bool takeAnswer(const std::string& file, dc::Engine& e, std::string* id) {
  auto text = readOwn(file);
  struct stat st {};
  // lstat tells an absent file from one that readOwn refused; it also sees a dangling symlink,
  // which is then removed below.
  if (!text && ::lstat(file.c_str(), &st) != 0) return false;  // nothing waits: the usual case
  (void)::unlink(file.c_str());                                // taken or refused, it is not read again
  if (!text) {
    base::Logf("answer: %s is not a file this user left; dropped", file);
    return false;
  }
  json j = json::parse(*text, nullptr, false);
  if (j.is_object() && j.size() == 1 && j.contains("send") && j["send"] == "kept") {
    base::Logf("answer: the %d files kept on this computer are sent", e.Kept());
    e.SendKept();
    if (id) *id = kSentKept;
    return true;
  }
  if (!j.is_object() || !j.contains("question") || !j["question"].is_string() || !j.contains("answer") ||
      !j["answer"].is_string() || (j["answer"] != "yes" && j["answer"] != "no")) {
    base::Logf("answer: %s does not read as an answer; dropped", file);
    return false;
  }
  std::function<void(bool)> answer;
  // The question is built afresh from the engine, so the yes or no goes to the callback of its
  // present state, and only if the ids match.
  auto q = openQuestion(e, &answer);
  if (!q || q->id != j["question"].get<std::string>()) {
    base::Log("answer: the question it answers is no longer open; dropped");
    return false;
  }
  const bool yes = j["answer"] == "yes";
  base::Logf("answer: %s to the %s question (%d paths)", yes ? "yes" : "no", q->kind, q->paths.size());
  answer(yes);
  if (id) *id = q->id;
  return true;
}

// An answer left before this session started is deleted unread.
Asking::Asking(std::string file, bool sendExisting, std::function<void(const std::string&)> say)
    : file_(std::move(file)), sendExisting_(sendExisting), say_(std::move(say)) {
  (void)::unlink(file_.c_str());
}

std::optional<Question> Asking::look(dc::Engine& e) {
  std::function<void(bool)> answer;
  auto q = openQuestion(e, &answer);
  if (q && q->kind == kFirstRun && sendExisting_) {
    base::Logf("first run: %d local files are sent", q->paths.size());
    answer(true);
    // Asked again because a deletions question may have been waiting behind the first-run one.
    q = openQuestion(e);
  }
  if (!q) {
    // Forgetting the id lets the same question be announced again if it closes and later reopens.
    told_.clear();
  } else if (q->id != told_) {
    base::Logf("question: %s, %d paths; waiting for the answer", q->kind, q->paths.size());
    if (say_) say_(questionText(*q) + kAnswerWith + "\n");
    told_ = q->id;
  }
  return q;
}

}  // namespace klq::linux
