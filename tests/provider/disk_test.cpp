// Registration, connection and the helpers every part of the provider uses.
#include <gmock/gmock.h>

#include "provider/fixture.h"
#include "provider/internal.h"
#include "winsys/error.h"

namespace klq::provider::testing {
namespace {

using namespace winsys;

TEST(Hresult, WrappedWin32CodesBecomeTheCodeAndOthersStayWhole) {
  struct row {
    HRESULT hr;
    uint32_t code;  // 0: success
  } rows[] = {
      {S_OK, 0},
      {1, 0},
      {HRESULT(0x800700B7), 183},
      {HRESULT(0x8007017C), 380},
      {HRESULT(0x80070002), 2},
      {HRESULT(0x8000FFFF), 0x8000FFFF},
      {HRESULT(0xC000CF12), 0xC000CF12},
  };
  for (auto& r : rows) {
    Error e = hresult(r.hr);
    EXPECT_EQ(CodeOf(e), r.code) << std::hex << r.hr;
    EXPECT_EQ(bool(e), r.code != 0);
  }
  EXPECT_TRUE(base::Is(hresult(HRESULT(0x80070003)), base::ErrNotFound));
}

TEST(Identity, TheTwoReadersDifferOnlyForAnIdentityWithoutThePrefix) {
  auto fromCallback = [](std::string id) {
    CF_CALLBACK_INFO i{};
    i.FileIdentity = id.empty() ? nullptr : id.data();
    i.FileIdentityLength = DWORD(id.size());
    return keyOf(i);
  };
  EXPECT_EQ(fromCallback("klq1|n:abc"), "n:abc");
  EXPECT_EQ(keyOfIdentity("klq1|n:abc"), "n:abc");
  EXPECT_EQ(fromCallback("klq1|"), "");
  EXPECT_EQ(keyOfIdentity("klq1|"), "");
  EXPECT_EQ(fromCallback("other"), "");
  EXPECT_EQ(keyOfIdentity("other"), "other");
  EXPECT_EQ(fromCallback(""), "");
  EXPECT_EQ(fromCallback("klq1|" + std::string(4092, 'x')), "") << "longer than 4,096 bytes";
  EXPECT_EQ(keyOfIdentity("klq1|" + std::string(5000, 'x')).size(), 4091u) << "only 4,096 bytes are read";
}

TEST(Paths, FullJoinsCleansAndPrefixesLongPaths) {
  auto sim = std::make_shared<Sim>();
  auto d = disk::newDisk(sim, "C:\\Users\\me\\KL&Q");
  EXPECT_EQ(d->full(""), "C:\\Users\\me\\KL&Q");
  EXPECT_EQ(d->full("Docs/a.txt"), "C:\\Users\\me\\KL&Q\\Docs\\a.txt");
  EXPECT_EQ(d->full("Docs//./b/../a.txt"), "C:\\Users\\me\\KL&Q\\Docs\\a.txt");
  std::string base = "C:\\Users\\me\\KL&Q\\";  // 17 characters
  std::string n239(239 - base.size(), 'a'), n240(240 - base.size(), 'a');
  EXPECT_EQ(d->full(n239), base + n239);
  EXPECT_EQ(d->full(n240), "\\\\?\\" + base + n240);
}

TEST(Paths, WithinMapsOnlyPathsBelowTheFolderIgnoringCase) {
  auto sim = std::make_shared<Sim>();
  auto d = disk::newDisk(sim, "C:\\Users\\me\\KL&Q");
  struct row {
    std::u16string in;
    std::optional<std::string> out;
  } rows[] = {
      {u"\\Users\\me\\KL&Q\\Docs\\a.txt", "Docs/a.txt"},
      {u"\\USERS\\ME\\kl&q\\x", "x"},
      {u"\\Users\\me\\KL&Q", std::nullopt},
      {u"\\Users\\me\\KL&Q\\", ""},
      {u"\\Users\\me\\KL&Q2\\x", std::nullopt},
      {u"\\Users\\you\\KL&Q\\x", std::nullopt},
  };
  for (auto& r : rows) EXPECT_EQ(d->within(r.in), r.out) << base::ToUtf8(r.in);
}

TEST(Register, AnUpdateRefusedFallsBackToAPlainRegistrationOnce) {
  auto sim = std::make_shared<Sim>();
  auto d = disk::newDisk(sim, kRoot);
  // The folder was never registered, so the update (flags 7) is refused and flags 6 are used.
  ASSERT_FALSE(d->registerRoot());
  EXPECT_EQ(sim->Calls("CfRegisterSyncRoot"), 2u);
  ASSERT_TRUE(sim->Look(kRoot));
  EXPECT_TRUE(sim->Look(kRoot)->placeholder);
  // Registered once, the update works at once.
  sim->ResetCalls();
  ASSERT_FALSE(d->registerRoot());
  EXPECT_EQ(sim->Calls("CfRegisterSyncRoot"), 1u);
  // Both refused: the folder and the second call's error.
  sim->Fault("CfRegisterSyncRoot", uint32_t(0x8007017C), 2);
  Error err = d->registerRoot();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr(kRoot));
  EXPECT_EQ(CodeOf(err), 380u);
}

TEST(Connect, AFailedConnectionStartsNothingAndDisconnectCallsNothing) {
  auto sim = std::make_shared<Sim>();
  auto d = disk::newDisk(sim, kRoot);
  Error err = d->connect(std::make_shared<FakeEngine>());  // never registered
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), ERROR_NOT_A_CLOUD_SYNC_ROOT);
  d->disconnect();
  d->disconnect();
  EXPECT_EQ(sim->Calls("CfDisconnectSyncRoot"), 0u);
  EXPECT_EQ(sim->Calls("ReadDirectoryChangesW"), 0u) << "no watcher";
  d->wait();
}

TEST(Connect, AMissingFunctionIsTheLookupErrorAndNothingIsCalled) {
  auto sim = std::make_shared<Sim>();
  sim->Unexport("CfRegisterSyncRoot");
  auto d = disk::newDisk(sim, kRoot);
  Error err = d->registerRoot();
  ASSERT_TRUE(err);
  const auto* l = base::As<LookupError>(err);
  ASSERT_TRUE(l) << err.Message();
  EXPECT_EQ(l->Function, "CfRegisterSyncRoot");
  EXPECT_EQ(sim->Calls("CfRegisterSyncRoot"), 0u);
}

TEST_F(ProviderTest, TheCallbacksReachTheDiskConnectedLast) {
  EXPECT_EQ(current(), d);
  // A second session's disk takes the callbacks over.
  d->disconnect();
  auto next = disk::newDisk(sim, kRoot, hooks);
  ASSERT_FALSE(next->connect(eng));
  EXPECT_EQ(current(), next);
  eng->files["n:a"] = "abc";
  ASSERT_FALSE(next->Create("", {file("n:a", "a.txt", 3)})[0]);
  auto got = sim->Read(at("a.txt"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "abc");
  next->disconnect();
  sim->Stop();
  next->wait();
}

}  // namespace
}  // namespace klq::provider::testing
