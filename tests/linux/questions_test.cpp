// The engine's questions at a terminal, below the mount: a session's passes over the folder as
// klq-sync runs them, the question in its status, and the answer left as `klq-sync answer` leaves
// it, against klq-server in the test process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "deskclient/api.h"
#include "deskclient/engine.h"
#include "linux/folder.h"
#include "linux/program.h"
#include "linux/questions.h"
#include "support/test_server.h"
#include "tr/tr.h"

namespace klq::linux::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string M = "Мои файлы";

class QuestionTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<dc::API> api;
  Places places;
  std::shared_ptr<Folder> folder;
  std::shared_ptr<dc::Engine> e;
  std::unique_ptr<Asking> asking;
  std::unique_ptr<SessionLock> lock;  // as the session holds it
  std::vector<std::string> told;
  Status st;

  void SetUp() override {
    std::string token;
    ASSERT_NO_FATAL_FAILURE(klq::testing::StartTestServer("klq-questions-", dir, srv, token));
    api = std::make_shared<dc::API>();
    api->Base = srv->Base();
    api->Token = token;
    api->HTTP = dc::NewHTTP();
    places.config = (dir / "config").string();
    places.state = (dir / "state").string();
    fs::create_directories(places.state);
  }
  void TearDown() override {
    close();
    if (srv) {
      EXPECT_FALSE(srv->Stop());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The session's pieces over the state folder, as a run starts them.
  void open(bool sendExisting = false) {
    auto f = Folder::Open(places.cache(), places.store());
    ASSERT_TRUE(f) << f.error().Message();
    folder = *f;
    e = dc::NewEngine(api, folder, places.engine());
    e->Host = "laptop";
    e->NameBytes = kNameBytes;
    folder->connect(e);
    e->Verify();
    asking =
        std::make_unique<Asking>(places.answer(), sendExisting, [this](const std::string& t) { told.push_back(t); });
    auto held = SessionLock::Take(places);
    ASSERT_TRUE(held) << held.error().Message();
    lock = std::move(*held);
    st = Status{};
    st.pid = ::getpid();
    st.folder = (dir / "KL&Q").string();
  }
  void close() {
    asking.reset();
    lock.reset();
    if (folder) folder->disconnect();
    if (e) (void)e->Save();  // the tests look at the folder and the server, not at the state file
    e.reset();
    folder.reset();
  }

  // One pass as the session runs it: the engine's pass, then the question and the unsent files
  // into the status that `klq-sync status` and `klq-sync answer` read.
  dc::Report pass() {
    auto [rep, err] = e->Sync(base::Context());
    folder->passed();
    EXPECT_FALSE(err) << err.Message();
    st.question = asking->look(*e);
    st.unsent = e->Unsent();
    st.kept = e->Kept();
    st.answered = asking->taken();
    EXPECT_FALSE(writePrivate(places.status(), encodeStatus(st)));
    return rep;
  }
  void settle() {
    for (int i = 0; i < 8; i++) {
      auto r = pass();
      if (r.Changed == 0 && r.Sent == 0 && !r.Waiting && !e->Due()) return;
    }
    ADD_FAILURE() << "the engine does not settle";
  }
  // `klq-sync answer yes|no`, then the session's next look between passes.
  void answer(bool yes) {
    auto q = answerQuestion(places, yes);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_TRUE(asking->take(*e));
    EXPECT_FALSE(fs::exists(places.answer()));
  }

  // --- a program in the folder, as the mount passes its calls on ---
  void write(const std::string& path, const std::string& data) {
    Folder::handle* h = nullptr;
    ASSERT_EQ(folder->create(Caller{}, path, O_WRONLY | O_TRUNC, 0644, &h), 0);
    ASSERT_EQ(folder->write(path, h, data.data(), data.size(), 0), long(data.size()));
    ASSERT_EQ(folder->release(Caller{}, path, h), 0);
  }
  bool here(const std::string& path) {
    struct stat s {};
    return folder->getattr(path, &s) == 0;
  }

  // The names in a folder of ann's own on the server.
  std::vector<std::string> onServer(const std::string& folderPath = "") {
    std::vector<std::string> names;
    auto roots = api->Roots(base::Context());
    if (!roots) return {"<error>"};
    for (auto& r : *roots)
      if (r.Section == "mine")
        if (auto kids = api->List(base::Context(), r, folderPath))
          for (auto& c : *kids) names.push_back(c.Name);
    std::sort(names.begin(), names.end());
    return names;
  }
  int64_t uploads() { return srv->Hits("POST", "/api/upload") + srv->Hits("PUT", "/api/upload"); }
  int64_t trashed() { return srv->Hits("POST", "/api/trash"); }
};

TEST_F(QuestionTest, LocalFilesOfTheFirstRunWaitForTheAnswer) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    ASSERT_NO_FATAL_FAILURE(open());
    const int64_t sent = uploads();  // by the row before
    pass();                          // the server's items are placed
    const std::string mine = M + (yes ? "/sent.txt" : "/kept.txt");
    write(mine, "mine");
    EXPECT_FALSE(answerQuestion(places, yes)) << "no question yet";
    pass();
    ASSERT_TRUE(st.question);
    EXPECT_EQ(st.question->kind, kFirstRun);
    EXPECT_EQ(st.question->paths, std::vector<std::string>{mine});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_THAT(told[0], HasSubstr(mine));
    std::string text = statusText(st, true);
    EXPECT_THAT(text, HasSubstr(questionText(*st.question) + kAnswerWith));
    EXPECT_THAT(text, HasSubstr(tr::T("Отправить их на сервер?")));
    settle();
    EXPECT_EQ(told.size(), 1u) << "told once";
    EXPECT_EQ(uploads(), sent) << "nothing is sent before the answer";

    // An answer that is not one this user left for this question is dropped, and the question
    // stays open.
    struct row {
      const char* name;
      std::function<void()> leave;
    };
    Question other = *st.question;
    other.id = "0123456789abcdef";
    std::vector<row> wrong = {
        {"to another question", [&] { ASSERT_FALSE(leaveAnswer(places.answer(), other, true)); }},
        {"not an answer", [&] { std::ofstream(places.answer()) << R"({"question": 1, "answer": "yes"})"; }},
        {"writable by others",
         [&] {
           ASSERT_TRUE(answerQuestion(places, true));
           ::chmod(places.answer().c_str(), 0666);
         }},
        {"a link", [&] {
           ASSERT_FALSE(leaveAnswer(places.answer() + ".real", *st.question, true));
           fs::create_symlink(places.answer() + ".real", places.answer());
         }}};
    for (auto& w : wrong) {
      SCOPED_TRACE(w.name);
      w.leave();
      EXPECT_FALSE(asking->take(*e));
      EXPECT_FALSE(fs::exists(fs::symlink_status(places.answer())));
      settle();
      EXPECT_TRUE(st.question);
    }
    EXPECT_EQ(uploads(), sent);

    answer(yes);
    settle();
    EXPECT_FALSE(st.question);
    if (yes) {
      EXPECT_THAT(onServer(), ::testing::Contains("sent.txt"));
      EXPECT_THAT(st.unsent, IsEmpty());
    } else {
      EXPECT_EQ(uploads(), sent);
      EXPECT_THAT(onServer(), ::testing::Not(::testing::Contains("kept.txt")));
      EXPECT_EQ(st.unsent[mine], tr::T("оставлен только на этом компьютере"));
      EXPECT_THAT(statusText(st, true), HasSubstr(tr::T("оставлен только на этом компьютере") + ":\n    " + mine));
      // Sent after all, as the tray menu's item sends them.
      EXPECT_THAT(statusText(st, true), HasSubstr(kSendKeptWith));
      ASSERT_FALSE(sendKept(places));
      EXPECT_TRUE(asking->take(*e));
      settle();
      EXPECT_EQ(st.answered, kSentKept);
      EXPECT_THAT(onServer(), ::testing::Contains("kept.txt"));
      EXPECT_TRUE(sendKept(places)) << "nothing is kept any more";
    }
    EXPECT_TRUE(here(mine));
    // The next run has nothing to ask.
    close();
    ASSERT_NO_FATAL_FAILURE(open());
    settle();
    EXPECT_FALSE(st.question);
    close();
    fs::remove_all(places.state);
    fs::create_directories(places.state);
    told.clear();
  }

  // Unless the user said beforehand that they are to be sent.
  ASSERT_NO_FATAL_FAILURE(open(true));
  pass();
  write(M + "/said.txt", "said");
  settle();
  EXPECT_FALSE(st.question);
  EXPECT_THAT(told, IsEmpty());
  EXPECT_THAT(onServer(), ::testing::Contains("said.txt"));
}

TEST_F(QuestionTest, ManyDeletionsWaitForTheAnswer) {
  for (int i = 1; i <= 21; i++) ASSERT_FALSE(srv->Put("ann", base::Sprintf("docs/f%02d.txt", i), "x"));
  ASSERT_NO_FATAL_FAILURE(open());
  settle();
  ASSERT_FALSE(st.question);
  auto removeDocs = [&] {
    for (int i = 1; i <= 21; i++) ASSERT_EQ(folder->unlink(Caller{}, M + base::Sprintf("/docs/f%02d.txt", i)), 0);
    ASSERT_EQ(folder->rmdir(Caller{}, M + "/docs"), 0);
  };
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    removeDocs();
    settle();
    ASSERT_TRUE(st.question);
    EXPECT_EQ(st.question->kind, kDeletions);
    EXPECT_EQ(st.question->files, 21);
    EXPECT_THAT(statusText(st, true), HasSubstr(tr::F("На этом компьютере удалено много файлов: %d.", 21)));
    EXPECT_THAT(statusText(st, true), HasSubstr(kAnswerWith));
    EXPECT_EQ(trashed(), 0);
    answer(yes);
    settle();
    EXPECT_FALSE(st.question);
    if (!yes) {
      EXPECT_EQ(trashed(), 0);
      EXPECT_EQ(onServer().size(), 1u);
      EXPECT_TRUE(here(M + "/docs/f21.txt")) << "a no puts the files back";
    } else {
      EXPECT_EQ(trashed(), 1);
      EXPECT_THAT(onServer(), IsEmpty());
      EXPECT_FALSE(here(M + "/docs"));
    }
  }
}

}  // namespace
}  // namespace klq::linux::testing
