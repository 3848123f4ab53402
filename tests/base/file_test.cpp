#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/file.h"

namespace klq::base {
namespace {

namespace fs = std::filesystem;

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path fsp(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("klq-file-test-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A path in the test's folder, with a name outside ASCII so that the UTF-16 conversion counts.
  std::string at(std::string_view name) { return u8(dir) + "/" + std::string(name); }
  std::string read(const std::string& path) {
    auto r = ReadWholeFile(path);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::string();
  }
  fs::path dir;
};

TEST_F(FileTest, WritesReadsAndAppends) {
  const std::string p = at("файл 😀.txt");
  std::string big(3 << 20, 'x');  // more than one read of a buffer
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  {
    auto f = File::Open(p, File::kWrite);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE(f->Write("first version, longer than the second"));
    ASSERT_FALSE(f->Close());
  }
  {
    auto f = File::Open(p, File::kWrite);  // empties the file
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Write(big));
    ASSERT_FALSE(f->Flush());
    EXPECT_EQ(*f->Size(), big.size());
  }  // closed by the destructor
  EXPECT_EQ(read(p), big);

  const std::string j = at("journal.log");
  ASSERT_FALSE(AppendDurably(j, "one\n"));
  ASSERT_FALSE(AppendDurably(j, "two\n"));
  EXPECT_EQ(read(j), "one\ntwo\n");

  auto again = File::Open(j, File::kCreateNew);
  ASSERT_FALSE(again);
  auto* fe = As<FileError>(again.error());
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->What(), FileError::kExists);
  EXPECT_EQ(read(j), "one\ntwo\n") << "a failed create leaves the file alone";
}

// Every failure names its step and path and carries the system's message; a missing file, or a
// missing folder on the way to it, is ErrNotFound.
TEST_F(FileTest, FailuresNameTheStepAndThePath) {
  const std::string missing = at("nothing here");
  const std::string noDir = at("no folder/file");
  struct row {
    const char* what;
    Error err;
    std::string step, path;
    bool notFound;
  };
  std::vector<row> rows = {
      {"read", ReadWholeFile(missing).error(), "open", missing, true},
      {"read in a missing folder", ReadWholeFile(noDir).error(), "open", noDir, true},
      {"append in a missing folder", AppendDurably(noDir, "x"), "open", noDir, true},
      {"create in a missing folder", File::Open(noDir, File::kCreateNew).error(), "create", noDir, true},
      {"remove", RemoveFile(missing), "remove", missing, true},
      {"read a folder", ReadWholeFile(u8(dir)).error(), "", u8(dir), false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(Is(r.err, ErrNotFound), r.notFound) << r.err.Message();
    auto* fe = As<FileError>(r.err);
    ASSERT_TRUE(fe) << r.err.Message();
    if (!r.step.empty()) {
      EXPECT_EQ(fe->Step(), r.step);
    }
    EXPECT_EQ(fe->Path(), r.path);
    EXPECT_NE(fe->Code(), 0);
    const std::string lead = fe->Step() + " " + r.path + ": ";
    EXPECT_TRUE(r.err.Message().starts_with(lead)) << r.err.Message();
    EXPECT_GT(r.err.Message().size(), lead.size()) << "the system's message follows";
  }
  auto temp = CreateTemp(u8(dir / "no folder"), ".t-");
  ASSERT_FALSE(temp);
  EXPECT_TRUE(Is(temp.error(), ErrNotFound)) << temp.error().Message();
}

TEST_F(FileTest, ReplaceKeepsTheVersionBeforeAsBackup) {
  const std::string target = at("state ё.json"), backup = target + ".bak";
  auto put = [&](std::string_view text) {
    auto f = CreateTemp(u8(dir), ".t-");
    EXPECT_TRUE(f) << f.error().Message();
    EXPECT_TRUE(u8(fsp(f->Path()).filename()).starts_with(".t-")) << f->Path();
    EXPECT_FALSE(f->Write(text));
    EXPECT_FALSE(f->Flush());
    EXPECT_FALSE(f->Close());
    Error err = ReplaceKeepingBackup(f->Path(), target, backup);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(fs::exists(fsp(f->Path()))) << "the temporary became the file";
  };
  put("one");  // the first version: nothing to keep
  EXPECT_EQ(read(target), "one");
  EXPECT_FALSE(fs::exists(fsp(backup)));
  put("two");
  EXPECT_EQ(read(target), "two");
  EXPECT_EQ(read(backup), "one");
  put("three");  // an older backup is replaced
  EXPECT_EQ(read(target), "three");
  EXPECT_EQ(read(backup), "two");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) entries++;
  EXPECT_EQ(entries, 2u) << "no temporaries left";

  Error err = ReplaceKeepingBackup(at("gone"), target, backup);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find(at("gone")), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace klq::base
