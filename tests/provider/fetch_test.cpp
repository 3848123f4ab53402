// Serving file contents: ranges, chunks, the six-transfer limit, retries, statuses, cancellation.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "base/clock.h"
#include "deskclient/api.h"
#include "provider/fixture.h"

namespace klq::provider::testing {
namespace {

using namespace winsys;
using namespace std::chrono_literals;

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST_F(ProviderTest, ARequestIsWidenedToWholePagesButNeverPastTheEnd) {
  struct row {
    int64_t reqOff, reqLen, optOff, optLen;
    int64_t from, to;
  } rows[] = {
      {5000, 1000, 0, 0, 4096, 8192},
      {8000, 100, 0, 0, 4096, 8192},
      {5000, -1, 0, 0, 4096, 10000},
      {100, 10, 6000, 2000, 0, 8192},
      {9000, 500, 0, 0, 8192, 10000},
  };
  eng->files["n:f"] = bytes(10000);
  place("", {file("n:f", "f.bin", 10000)});
  for (auto& r : rows) {
    auto key = sim->RequestData(at("f.bin"), r.reqOff, r.reqLen, r.optOff, r.optLen);
    ASSERT_TRUE(key);
    ASSERT_TRUE(settled(*key, r.to - r.from));
    auto t = transfers(*key);
    ASSERT_EQ(t.size(), 1u) << r.reqOff;
    EXPECT_EQ(t[0].offset, r.from) << r.reqOff;
    EXPECT_EQ(t[0].length, r.to - r.from) << r.reqOff;
    EXPECT_EQ(t[0].result, S_OK) << "the platform took the chunk";
  }
}

TEST_F(ProviderTest, ARequestWithNothingToSendInsideTheFileIsAnsweredAtOnce) {
  // Left without an answer, the program that reads would hang until the platform gives up.
  struct row {
    int64_t reqOff, reqLen;
    NTSTATUS status;
    int64_t offset, length;
  } rows[] = {
      {4096, 0, 0, 4096, 4096},                                    // nothing required: a page answers it
      {12288, 4096, STATUS_CLOUD_FILE_INVALID_REQUEST, 12288, 4096},  // past the end of the file
      {20000, -1, STATUS_CLOUD_FILE_INVALID_REQUEST, 16384, 4096},
  };
  eng->files["n:f"] = bytes(10000);
  place("", {file("n:f", "f.bin", 10000)});
  for (auto& r : rows) {
    auto key = sim->RequestData(at("f.bin"), r.reqOff, r.reqLen);
    ASSERT_TRUE(key);
    ASSERT_TRUE(settled(*key, 1)) << r.reqOff;
    auto t = transfers(*key);
    ASSERT_EQ(t.size(), 1u) << r.reqOff;
    EXPECT_EQ(uint32_t(t[0].status), uint32_t(r.status)) << r.reqOff;
    EXPECT_EQ(t[0].offset, r.offset) << r.reqOff;
    EXPECT_EQ(t[0].length, r.length) << r.reqOff;
    EXPECT_EQ(t[0].result, S_OK) << r.reqOff;
  }
}

TEST_F(ProviderTest, ALongRangeGoesInChunksOfOneMebibyteWithProgressAfterEach) {
  const int64_t size = 3 * (1 << 20) + 10;
  std::string content = bytes(size_t(size));
  eng->files["n:big"] = content;
  place("", {file("n:big", "big.bin", size)});
  auto key = sim->RequestData(at("big.bin"), 0, size);
  ASSERT_TRUE(key);
  ASSERT_TRUE(settled(*key, size));
  std::vector<int64_t> lengths, offsets;
  for (auto& a : transfers(*key)) {
    lengths.push_back(a.length);
    offsets.push_back(a.offset);
  }
  EXPECT_THAT(lengths, ::testing::ElementsAre(1 << 20, 1 << 20, 1 << 20, 10));
  EXPECT_THAT(offsets, ::testing::ElementsAre(0, 1 << 20, 2 << 20, 3 << 20));
  std::vector<int64_t> done;
  EXPECT_TRUE(eventually([&] {
    done.clear();
    for (auto& [k, c] : sim->Progress())
      if (k == *key) done.push_back(c);
    return done.size() >= 4;
  }));
  EXPECT_THAT(done, ::testing::ElementsAre(1 << 20, 2 << 20, 3 << 20, size));
  auto item = sim->Look(at("big.bin"));
  EXPECT_TRUE(item->hydrated);
  EXPECT_EQ(item->data, content);
  EXPECT_FALSE(item->attrs & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
}

TEST_F(ProviderTest, AReadOfAPlaceholderHydratesItThroughTheProvider) {
  std::string content = bytes(300000);
  eng->files["n:doc"] = content;
  place("", {folder("s:docs", "Docs")});
  place("Docs", {file("n:doc", "report.pdf", 300000)});
  auto before = sim->Look(at("Docs/report.pdf"));
  EXPECT_EQ(before->attrs & (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE),
            FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE);
  auto got = sim->Read(at("docs/REPORT.pdf"), 1000, 10);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, content.substr(1000, 10));
  EXPECT_TRUE(sim->Look(at("Docs/report.pdf"))->hydrated) << "the whole file, as the FULL policy wants";
}

TEST_F(ProviderTest, SixTransfersStreamAtOnceAndTheSeventhWaitsForOne) {
  eng->gated = true;
  std::vector<dc::Entry> ents;
  for (int i = 0; i < 7; i++) {
    std::string k = "n:" + std::to_string(i);
    eng->files[k] = bytes(5000);
    ents.push_back(file(k, "f" + std::to_string(i), 5000));
  }
  place("", ents);
  std::vector<CF_TRANSFER_KEY> keys;
  for (int i = 0; i < 7; i++) keys.push_back(*sim->RequestData(at("f" + std::to_string(i)), 0, 5000));
  ASSERT_TRUE(eng->waitStreaming(6));
  // The seventh has asked for a place and waits, or streams too where the limit fails.
  ASSERT_TRUE(eventually([&] { return d->waitingForRoom() == 1 || eng->opens() > 6; }));
  EXPECT_EQ(eng->opens(), 6);
  eng->release(1);
  ASSERT_TRUE(eng->waitStreaming(6));
  EXPECT_TRUE(eng->waitOpens(7));
  eng->release();
  for (auto k : keys) EXPECT_TRUE(settled(k, 5000));
  for (auto k : keys) EXPECT_EQ(transfers(k).back().status, 0);
}

TEST_F(ProviderTest, ABurstOfRequestsQueuesOnSixWorkersAndEveryOneIsAnswered) {
  // Explorer opening a large folder of pictures asks for thousands of files at once.
  constexpr int kBurst = 2000;
  eng->gated = true;
  std::vector<dc::Entry> ents;
  for (int i = 0; i < kBurst; i++) {
    std::string k = "n:" + std::to_string(i);
    eng->files[k] = "x";
    ents.push_back(file(k, "f" + std::to_string(i), 1));
  }
  place("", ents);
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE(sim->RequestData(at("f" + std::to_string(i)), 0, 1));
  ASSERT_TRUE(eng->waitStreaming(6));
  eng->release(kBurst);
  ASSERT_TRUE(sim->WaitAnswers([&](const std::vector<Sim::Answer>& as) {
    return std::count_if(as.begin(), as.end(), [](auto& a) { return a.type == CF_OPERATION_TYPE_TRANSFER_DATA; }) >=
           kBurst;
  }, 120s));
  std::set<CF_TRANSFER_KEY> answered;
  for (auto& a : sim->Answers())
    if (a.type == CF_OPERATION_TYPE_TRANSFER_DATA && a.status == 0 && a.result == S_OK) answered.insert(a.transfer);
  EXPECT_EQ(answered.size(), size_t(kBurst));
  EXPECT_EQ(eng->opens(), kBurst);
  EXPECT_LE(eng->openThreads(), 6u) << "a thread per request would have made " << kBurst;
}

struct failure {
  const char* name;
  std::function<Error()> err;
  int opens;        // how often the download was tried
  NTSTATUS status;  // the answer for the rest of the range
};

class FetchFailure : public ProviderTest, public ::testing::WithParamInterface<failure> {
 protected:
  void SetUp() override {
    hooks.clock = &clock;
    ProviderTest::SetUp();
  }
  base::ManualClock clock;
};

TEST_P(FetchFailure, IsRetriedOnlyWhenItMayPassAndAnsweredWithItsStatus) {
  const failure& f = GetParam();
  eng->files["n:f"] = bytes(3 << 20);
  eng->fail = [&](const std::string&, int) { return f.err(); };
  place("", {file("n:f", "f.bin", 3 << 20)});
  auto key = sim->RequestData(at("f.bin"), 0, 3 << 20);
  ASSERT_TRUE(key);
  for (int i = 1; i < f.opens; i++) {
    // The wait before the next attempt, beside the progress timer.
    auto [ctx, stop] = base::WithTimeout(base::Context(), 20s);
    ASSERT_TRUE(clock.WaitForTimers(ctx, 2));
    clock.Advance(3s);
  }
  ASSERT_TRUE(settled(*key, 3 << 20));
  auto t = transfers(*key);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(uint32_t(t[0].status), uint32_t(f.status));
  EXPECT_EQ(t[0].offset, 0);
  EXPECT_EQ(t[0].length, 3 << 20);
  EXPECT_EQ(eng->opens(), f.opens);
  EXPECT_GE(nudges.load(), 1) << "a sync pass soon learns what changed";
  EXPECT_THAT(logged(), ::testing::Contains(::testing::StartsWith("fetch n:f at 0: ")));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FetchFailure,
    ::testing::Values(
        failure{"NotFound", [] { return base::Make<dc::StatusError>(404, "gone", false); }, 1,
                STATUS_CLOUD_FILE_UNSUCCESSFUL},
        failure{"Unauthorized", [] { return base::Make<dc::StatusError>(401, "token", false); }, 1,
                STATUS_CLOUD_FILE_ACCESS_DENIED},
        failure{"Forbidden", [] { return base::Make<dc::StatusError>(403, "no", false); }, 1,
                STATUS_CLOUD_FILE_ACCESS_DENIED},
        failure{"ServerError", [] { return base::Make<dc::StatusError>(503, "busy", false); }, 4,
                STATUS_CLOUD_FILE_UNSUCCESSFUL},
        failure{"OtherVersion", [] { return dc::ErrOtherVersion; }, 1, STATUS_CLOUD_FILE_UNSUCCESSFUL},
        failure{"Refused", [] { return base::New("connection refused"); }, 4, STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderTest, AFailureAfterSomeChunksAnswersOnlyTheRest) {
  const int64_t size = 4 << 20;
  std::string content = bytes(size_t(size));
  eng->files["n:f"] = content;
  place("", {file("n:f", "f.bin", size)});
  // The first download breaks off after 2 MiB; the platform then refuses the next chunk.
  sim->Fault("CfExecute", uint32_t(0x8007017C), 1, 2);
  auto key = sim->RequestData(at("f.bin"), 0, size);
  ASSERT_TRUE(settled(*key, size));
  auto t = transfers(*key);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(uint32_t(t.back().status), uint32_t(STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE)) << "a rejected chunk";
  EXPECT_EQ(t.back().offset, 2 << 20);
  EXPECT_EQ(t.back().length, size - (2 << 20));
  EXPECT_EQ(eng->opens(), 1) << "the platform's refusal is not retried";
}

// A link far below 17 KB/s: a whole chunk takes minutes to arrive, and the platform gives a
// request up after 60 seconds without an answer. Time runs on one clock for the link, the provider
// and the platform.
class SlowLink : public ProviderTest {
 protected:
  void SetUp() override {
    hooks.clock = &clock;
    sim->UseClock(clock);
    eng->link = &clock;
    eng->rate = 2000;
    ProviderTest::SetUp();
  }
  base::ManualClock clock;
};

TEST_F(SlowLink, AReadIsServedInWholePagesBeforeThePlatformGivesUp) {
  const int64_t size = 300000;  // two and a half minutes at 2 KB/s
  std::string content = bytes(size_t(size));
  eng->files["n:f"] = content;
  place("", {file("n:f", "f.bin", size)});
  auto got = sim->Read(at("f.bin"), 0, 10);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sim->Look(at("f.bin"))->data, content);
  int pieces = 0;
  for (auto& a : sim->Answers()) {
    if (a.type != CF_OPERATION_TYPE_TRANSFER_DATA) continue;
    pieces++;
    EXPECT_EQ(a.offset % 4096, 0);
    EXPECT_TRUE(a.length % 4096 == 0 || a.offset + a.length == size) << a.offset << "+" << a.length;
    EXPECT_EQ(a.result, S_OK);
  }
  EXPECT_GE(pieces, 3);
}

TEST_F(ProviderTest, ACancelOfTheWholeTransferEndsItQuietlyAndOneElsewhereLeavesItRunning) {
  eng->gated = true;
  eng->files["n:a"] = bytes(100000);
  eng->files["n:b"] = bytes(100000);
  place("", {file("n:a", "a", 100000), file("n:b", "b", 100000)});
  auto a = *sim->RequestData(at("a"), 0, 100000);
  auto b = *sim->RequestData(at("b"), 0, 8192);
  ASSERT_TRUE(eng->waitStreaming(2));
  ASSERT_FALSE(sim->CancelData(at("a"), a, 0, 0));
  ASSERT_FALSE(sim->CancelData(at("b"), b, 50000, 4096));  // not what b transfers
  ASSERT_TRUE(settled(a, 100000));
  auto ta = transfers(a);
  ASSERT_EQ(ta.size(), 1u);
  EXPECT_EQ(uint32_t(ta[0].status), uint32_t(STATUS_CLOUD_FILE_REQUEST_CANCELED));
  for (auto& l : logged()) EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("fetch"))) << "a cancel is not logged";
  eng->release();
  ASSERT_TRUE(settled(b, 8192));
  EXPECT_EQ(transfers(b).back().status, 0);
}

TEST_F(ProviderTest, DisconnectCancelsEveryTransfer) {
  eng->gated = true;
  eng->files["n:a"] = bytes(10000);
  place("", {file("n:a", "a", 10000)});
  auto a = *sim->RequestData(at("a"), 0, 10000);
  ASSERT_TRUE(eng->waitStreaming(1));
  std::thread off([&] { d->disconnect(); });
  EXPECT_TRUE(sim->WaitAnswers([&](const std::vector<Sim::Answer>& as) {
    return std::any_of(as.begin(), as.end(), [&](auto& x) { return x.transfer == a; });
  }));
  off.join();
  auto t = transfers(a);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(uint32_t(t[0].status), uint32_t(STATUS_CLOUD_FILE_REQUEST_CANCELED));
}

}  // namespace
}  // namespace klq::provider::testing
