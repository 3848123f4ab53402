// The engine's questions to the user at a terminal, where the tray would show them in a box: the
// open one is written into the session's status, `klq-sync status` shows it in the tray's words,
// and `klq-sync answer` leaves the answer in a small file of the state folder, which the running
// session takes and hands to the engine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace klq::dc {
class Engine;
}

namespace klq::linux {

using base::Error;

struct Question {
  std::string kind;                // kFirstRun or kDeletions
  std::string id;                  // tells this question from any other: its kind and paths
  std::vector<std::string> paths;  // the local files, or the names of what was deleted
  int files = 0;                   // deletions: how many files they hold
};
inline constexpr const char* kFirstRun = "first-run";   // local files found at the first run
inline constexpr const char* kDeletions = "deletions";  // many deletions, held for the user
// How a question is answered at a terminal; the tray's texts speak of its Yes and No.
inline constexpr const char* kAnswerWith = "Answer with: klq-sync answer yes | klq-sync answer no";
// The terminal's form of the tray menu's item that sends the files kept on this computer only.
inline constexpr const char* kSendKeptWith = "klq-sync send-kept";

// The engine's open question, the first-run one before the deletions, as the tray asks them;
// nothing when none is open. answer, when given, receives the engine's answer to it.
std::optional<Question> openQuestion(dc::Engine& e, std::function<void(bool)>* answer = nullptr);

// The question as the tray words it, in the current language, its paths one to a line.
std::string questionText(const Question& q);

// Leaves yes or no to q in file (readable and writable by its owner only), in place of any answer
// left before.
Error leaveAnswer(const std::string& file, const Question& q, bool yes);
// Leaves the word to send the files kept on this computer only after all, as the tray menu's item
// does, in place of any answer left before.
Error leaveSendKept(const std::string& file);
// The id that the session's status gives an answer of leaveSendKept once taken.
inline constexpr const char* kSentKept = "send-kept";
// Takes the answer waiting in file, if any: the file is removed, and the answer handed to the
// engine when it names the question that is open now. True when it was; a file that is not one
// this user left, or that does not read as an answer, is dropped. id, when given, receives the id
// of the question answered (kSentKept for the word to send the kept files).
bool takeAnswer(const std::string& file, dc::Engine& e, std::string* id = nullptr);

// The running session's side of the questions.
class Asking {
 public:
  // file: where `klq-sync answer` leaves the answer; an answer left for an earlier run is dropped.
  // sendExisting: the first run's local files are sent without asking. say: told each question
  // once, when it opens, with how to answer it.
  Asking(std::string file, bool sendExisting, std::function<void(const std::string&)> say);
  // After a pass: the question open now, for the status.
  std::optional<Question> look(dc::Engine& e);
  // Between passes: hands the answer left in the file to the engine; true when it took one.
  bool take(dc::Engine& e) { return takeAnswer(file_, e, &taken_); }
  // The id of the question last answered, for the status.
  const std::string& taken() const { return taken_; }

 private:
  std::string file_;
  bool sendExisting_;
  std::function<void(const std::string&)> say_;
  std::string told_;  // the id of the question last told
  std::string taken_;
};

}  // namespace klq::linux
