// winsys::Real on a Windows without the Cloud Files API (wine has none): the provider gets the
// lookup error and no Cloud Files function is called.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "provider/disk.h"
#include "winsys/error.h"
#include "winsys/real.h"

namespace klq::winsys {
namespace {

using base::Error;

TEST(Real, AMissingCloudFilesLibraryIsTheLookupErrorAndNothingIsCalled) {
  auto sys = NewReal();
  Error miss = sys->Missing("CfExecute");
  const auto* l = base::As<LookupError>(miss);
  ASSERT_TRUE(l) << miss.Message();
  EXPECT_EQ(l->Library, "cldapi.dll");
  EXPECT_EQ(l->Code, ERROR_MOD_NOT_FOUND);

  auto root = std::filesystem::temp_directory_path() / ("klq-real-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  auto d = provider::disk::newDisk(sys, base::PathToUtf8(root));
  Error err = d->registerRoot();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::As<LookupError>(err)) << err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(root)) << "the folder is made before the registration";
  err = d->connect(nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::As<LookupError>(err)) << err.Message();
  d->disconnect();
  d->wait();
  EXPECT_EQ(RealCfCalls(), 0u);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace klq::winsys
