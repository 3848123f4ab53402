// What only the simulator does: the choices it makes where the platform's documentation is
// silent, and its tools for tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "winsys/error.h"
#include "winsys/sim/sim.h"

namespace klq::winsys {
namespace {

using namespace std::chrono_literals;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sim.Mkdir("C:\\r")); }
  Sim sim;
};

TEST_F(SimTest, AWatchersBufferOverflowsAndEitherFormIsReported) {
  for (bool asError : {false, true}) {
    sim.OverflowAsError(asError);
    HANDLE dir = sim.CreateFileW(u"C:\\r", FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    alignas(4) static char buf[4096];
    DWORD got = 0;
    std::thread first([&] { (void)sim.ReadDirectoryChangesW(dir, buf, sizeof(buf), TRUE, 0x1F, &got, nullptr, nullptr); });
    ASSERT_TRUE(sim.WaitWatching());
    ASSERT_FALSE(sim.Write("C:\\r\\first", "x"));
    first.join();
    EXPECT_GT(got, 0u);
    // More than the 4,096 bytes given at the first read arrive before the next one.
    for (int i = 0; i < 200; i++) ASSERT_FALSE(sim.Write("C:\\r\\file-with-a-long-name-" + std::to_string(i), "x"));
    BOOL ok = sim.ReadDirectoryChangesW(dir, buf, sizeof(buf), TRUE, 0x1F, &got, nullptr, nullptr);
    if (asError) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(sim.GetLastError(), ERROR_NOTIFY_ENUM_DIR);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(got, 0u);
    }
    EXPECT_TRUE(sim.CloseHandle(dir));
  }
}

TEST_F(SimTest, ARequestThatIsNeverAnsweredTimesOutAndCancels) {
  static std::atomic<int> fetches{0}, cancels{0};
  static const CF_CALLBACK_REGISTRATION table[] = {
      {CF_CALLBACK_TYPE_FETCH_DATA, [](const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) { fetches++; }},
      {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA,
       [](const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS* p) {
         if (p->Cancel.Flags & CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT) cancels++;
       }},
      {CF_CALLBACK_TYPE_NONE, nullptr}};
  CF_SYNC_REGISTRATION reg{};
  reg.StructSize = sizeof(reg);
  reg.ProviderName = u"p";
  reg.ProviderVersion = u"1";
  CF_SYNC_POLICIES pol{};
  pol.StructSize = sizeof(pol);
  ASSERT_EQ(sim.CfRegisterSyncRoot(u"C:\\r", &reg, &pol, CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT), S_OK);
  CF_CONNECTION_KEY key = 0;
  ASSERT_EQ(sim.CfConnectSyncRoot(u"C:\\r", table, nullptr, 0, &key), S_OK);
  std::u16string name = u"f";
  CF_PLACEHOLDER_CREATE_INFO c{};
  c.RelativeFileName = name.c_str();
  c.FsMetadata.FileSize = 10;
  c.FileIdentity = "id";
  c.FileIdentityLength = 2;
  ASSERT_EQ(sim.CfCreatePlaceholders(u"C:\\r", &c, 1, 0, nullptr), S_OK);
  sim.RequestTimeout(100ms);
  auto got = sim.Read("C:\\r\\f");
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
  EXPECT_EQ(fetches.load(), 1);
  ASSERT_EQ(sim.CfDisconnectSyncRoot(key), S_OK);
  EXPECT_EQ(cancels.load(), 1);
  // Unregistered, what is only in the cloud goes; a plain file stays.
  ASSERT_FALSE(sim.Write("C:\\r\\plain", "x"));
  ASSERT_EQ(sim.CfUnregisterSyncRoot(u"C:\\r"), S_OK);
  EXPECT_FALSE(sim.Look("C:\\r\\f"));
  EXPECT_TRUE(sim.Look("C:\\r\\plain"));
}

TEST_F(SimTest, FaultsAreInjectedPerCallAndEveryCallIsCounted) {
  sim.Fault("CreateDirectoryW", ERROR_ACCESS_DENIED, 1, 1);
  EXPECT_TRUE(sim.CreateDirectoryW(u"C:\\r\\a", nullptr));
  EXPECT_FALSE(sim.CreateDirectoryW(u"C:\\r\\b", nullptr));
  EXPECT_EQ(sim.GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(sim.CreateDirectoryW(u"C:\\r\\b", nullptr));
  EXPECT_EQ(sim.Calls("CreateDirectoryW"), 3u);
  EXPECT_EQ(sim.TotalCalls(), 3u) << "what the user does is not counted";
  sim.Unexport("CfExecute");
  EXPECT_TRUE(base::As<LookupError>(sim.Missing("CfExecute")));
  EXPECT_FALSE(sim.Missing("CfConnectSyncRoot"));
}

}  // namespace
}  // namespace klq::winsys
