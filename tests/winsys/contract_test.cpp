// What the provider relies on in the platform, written once against winsys::Sys. It runs on the
// simulator everywhere and, built against winsys::Real, on a real Windows, where it shows at once
// where the simulator and the platform differ. Each expectation names what it stands on: the
// Win32 or Cloud Files documentation ([doc]), or a behaviour reported by others ([observed]).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "winsys/volume.h"

namespace klq::winsys::testing {
namespace {

using base::ToUtf16;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A provider for the contract: content from `data`, deletions answered with `deleteStatus`.
struct Provider {
  std::mutex mu;
  Sys* sys = nullptr;
  std::string data;
  bool misalignFirst = false;
  HRESULT misaligned = S_OK;
  NTSTATUS deleteStatus = 0;
  std::atomic<int> fetches{0}, deletes{0};
  int64_t requiredLength = 0;
  // Answers tried in the first fetch before the right ones, and what CfExecute gave each.
  std::vector<std::function<HRESULT(const CF_CALLBACK_INFO*)>> first;
  std::vector<HRESULT> firstResults;
  bool ackTwice = false;
  std::promise<HRESULT> secondAck;  // what a second answer to the same deletion got
  bool silent = false;  // deletions are not answered
};
Provider* provider = nullptr;

// The header of an answer to the request a callback brought.
CF_OPERATION_INFO answer(const CF_CALLBACK_INFO* info, CF_OPERATION_TYPE type) {
  CF_OPERATION_INFO op{};
  op.StructSize = sizeof(op);
  op.Type = type;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = info->RequestKey;
  return op;
}

void onFetch(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* p) {
  Provider& pr = *provider;
  pr.fetches++;
  pr.requiredLength = p->FetchData.RequiredLength;
  CF_OPERATION_INFO op = answer(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  int64_t size = info->FileSize;
  for (auto& f : pr.first) pr.firstResults.push_back(f(info));
  pr.first.clear();
  if (pr.misalignFirst) {
    CF_OPERATION_PARAMETERS bad{};
    bad.ParamSize = kTransferDataParamSize;
    bad.TransferData.Buffer = pr.data.data() + 100;
    bad.TransferData.Offset = 100;
    bad.TransferData.Length = 4096;
    pr.misaligned = pr.sys->CfExecute(&op, &bad);
  }
  for (int64_t at = 0; at < size; at += 8192) {
    CF_OPERATION_PARAMETERS t{};
    t.ParamSize = kTransferDataParamSize;
    t.TransferData.Buffer = pr.data.data() + at;
    t.TransferData.Offset = at;
    t.TransferData.Length = std::min<int64_t>(8192, size - at);
    (void)pr.sys->CfExecute(&op, &t);
  }
}

void onDelete(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS*) {
  Provider& pr = *provider;
  pr.deletes++;
  if (pr.silent) return;
  CF_OPERATION_INFO op = answer(info, CF_OPERATION_TYPE_ACK_DELETE);
  CF_OPERATION_PARAMETERS a{};
  a.ParamSize = kAckParamSize;
  a.AckDelete.CompletionStatus = pr.deleteStatus;
  (void)pr.sys->CfExecute(&op, &a);
  if (pr.ackTwice) pr.secondAck.set_value(pr.sys->CfExecute(&op, &a));
}

const CF_CALLBACK_REGISTRATION kTable[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, onFetch},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, onDelete},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    v = NewVolume();
    sys = v.sys.get();
    pr.sys = sys;
    provider = &pr;
  }
  void TearDown() override {
    if (conn) (void)sys->CfDisconnectSyncRoot(conn);
    if (registered) (void)sys->CfUnregisterSyncRoot(v.dir.c_str());
    EXPECT_EQ(v.broken(), "") << "the platform's rules that the test's calls broke";
    v.done();
  }
  std::u16string p(std::string_view rel) { return v.dir + u"\\" + ToUtf16(rel); }
  HANDLE open(std::string_view rel, DWORD access, DWORD share = kShareAll, DWORD disposition = OPEN_EXISTING) {
    return sys->CreateFileW(p(rel).c_str(), access, share, nullptr, disposition, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  void write(std::string_view rel, std::string_view data) {
    HANDLE h = open(rel, GENERIC_WRITE, kShareAll, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << sys->GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(sys->WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr));
    ASSERT_TRUE(sys->CloseHandle(h));
  }
  // Registers the folder and connects the contract's provider.
  void connect() {
    static const char16_t name[] = u"KL&Q contract", version[] = u"1";
    CF_SYNC_REGISTRATION reg{};
    reg.StructSize = sizeof(reg);
    reg.ProviderName = name;
    reg.ProviderVersion = version;
    reg.SyncRootIdentity = "klq";
    reg.SyncRootIdentityLength = 3;
    CF_SYNC_POLICIES pol{};
    pol.StructSize = sizeof(pol);
    pol.Hydration = {CF_HYDRATION_POLICY_FULL, 0};
    pol.Population = {CF_POPULATION_POLICY_FULL, 0};
    pol.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
    ASSERT_EQ(sys->CfRegisterSyncRoot(v.dir.c_str(), &reg, &pol,
                                      CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT |
                                          CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT),
              S_OK);
    registered = true;
    ASSERT_EQ(sys->CfConnectSyncRoot(v.dir.c_str(), kTable, nullptr, CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO, &conn),
              S_OK);
  }
  // A placeholder file of `size` bytes, in sync, without its content.
  HRESULT placeholder(std::string_view name, int64_t size, std::string_view identity, HRESULT* entry = nullptr) {
    std::u16string n = ToUtf16(name);
    CF_PLACEHOLDER_CREATE_INFO c{};
    c.RelativeFileName = n.c_str();
    c.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    c.FsMetadata.FileSize = size;
    c.FileIdentity = identity.data();
    c.FileIdentityLength = DWORD(identity.size());
    c.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    DWORD done = 0;
    HRESULT hr = sys->CfCreatePlaceholders(v.dir.c_str(), &c, 1, CF_CREATE_FLAG_NONE, &done);
    if (entry) *entry = c.Result;
    return hr;
  }

  Volume v;
  Sys* sys = nullptr;
  Provider pr;
  CF_CONNECTION_KEY conn = 0;
  bool registered = false;
};

TEST_F(Contract, NamesMatchWithoutLetterCaseAndKeepTheirOwn) {
  // [doc] NTFS names are case-insensitive and case-preserving.
  ASSERT_TRUE(sys->CreateDirectoryW(p("Docs").c_str(), nullptr));
  EXPECT_NE(sys->GetFileAttributesW(p("DOCS").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(sys->CreateDirectoryW(p("docs").c_str(), nullptr));
  EXPECT_EQ(sys->GetLastError(), ERROR_ALREADY_EXISTS);
  WIN32_FIND_DATAW d{};
  HANDLE f = sys->FindFirstFileW(p("docs").c_str(), &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(d.cFileName), u"Docs");
  EXPECT_TRUE(sys->FindClose(f));
}

TEST_F(Contract, ShareModesDecideWhoMayOpenAFile) {
  write("a.txt", "abc");
  // [doc] CreateFileW: an open that the share mode of an open handle does not allow fails with
  // ERROR_SHARING_VIOLATION; opens without data access do not conflict.
  HANDLE r = open("a.txt", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open("a.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys->GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(open("a.txt", WRITE_DAC | FILE_READ_DATA, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys->GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE a = open("a.txt", FILE_READ_ATTRIBUTES);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(sys->DeleteFileW(p("a.txt").c_str())) << "no FILE_SHARE_DELETE on the reader";
  EXPECT_EQ(sys->GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(sys->CloseHandle(a));
  EXPECT_TRUE(sys->CloseHandle(r));
  EXPECT_TRUE(sys->DeleteFileW(p("a.txt").c_str()));
}

TEST_F(Contract, FileCallsFailWithTheirDocumentedCodes) {
  write("a.txt", "a");
  write("b.txt", "b");
  ASSERT_TRUE(sys->CreateDirectoryW(p("D").c_str(), nullptr));
  write("D/x", "x");
  struct row {
    const char* what;
    std::function<bool()> call;  // true when the call worked
    DWORD code;
  } rows[] = {
      // [doc] MoveFileExW without MOVEFILE_REPLACE_EXISTING does not replace a file.
      {"move onto a name", [&] { return sys->MoveFileExW(p("a.txt").c_str(), p("B.TXT").c_str(), 0) != 0; },
       ERROR_ALREADY_EXISTS},
      {"delete a missing file", [&] { return sys->DeleteFileW(p("none").c_str()) != 0; }, ERROR_FILE_NOT_FOUND},
      {"attributes in a missing folder",
       [&] { return sys->GetFileAttributesW(p("none/x").c_str()) != INVALID_FILE_ATTRIBUTES; }, ERROR_PATH_NOT_FOUND},
      {"remove a folder with items", [&] { return sys->RemoveDirectoryW(p("D").c_str()) != 0; }, ERROR_DIR_NOT_EMPTY},
      {"open a missing file", [&] { return open("none", 0) != INVALID_HANDLE_VALUE; }, ERROR_FILE_NOT_FOUND},
  };
  for (auto& r : rows) {
    bool ok = r.call();
    DWORD code = sys->GetLastError();  // read at once, before anything else can set it
    EXPECT_FALSE(ok) << r.what;
    EXPECT_EQ(code, r.code) << r.what;
  }
  // [doc] FindNextFileW ends with ERROR_NO_MORE_FILES.
  WIN32_FIND_DATAW d{};
  HANDLE f = sys->FindFirstFileW(p("D\\*").c_str(), &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> names{d.cFileName};
  while (sys->FindNextFileW(f, &d)) names.push_back(d.cFileName);
  EXPECT_EQ(sys->GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_THAT(names, ::testing::ElementsAre(u".", u"..", u"x"));
  EXPECT_TRUE(sys->FindClose(f));
}

TEST_F(Contract, ASyncRootHasOneConnectionAndIsUnregisteredOnlyWhenDisconnected) {
  // [doc cf:nf-cfapi-cfconnectsyncroot] the folder must be registered.
  CF_CONNECTION_KEY k = 0;
  EXPECT_LT(sys->CfConnectSyncRoot(v.dir.c_str(), kTable, nullptr, 0, &k), 0);
  connect();
  // [doc] one connection per sync root: ERROR_CLOUD_FILE_ALREADY_CONNECTED.
  EXPECT_EQ(sys->CfConnectSyncRoot(v.dir.c_str(), kTable, nullptr, 0, &k),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
  // [doc cf:nf-cfapi-cfunregistersyncroot] refused while connected.
  EXPECT_LT(sys->CfUnregisterSyncRoot(v.dir.c_str()), 0);
  EXPECT_EQ(sys->CfDisconnectSyncRoot(conn), S_OK);
  conn = 0;
  EXPECT_EQ(sys->CfUnregisterSyncRoot(v.dir.c_str()), S_OK);
  registered = false;
}

TEST_F(Contract, APlaceholderCarriesItsIdentityAndShowsItsContentIsElsewhere) {
  connect();
  ASSERT_EQ(placeholder("f.bin", 20000, "klq1|n:f"), S_OK);
  // [observed ps] a dehydrated file shows RECALL_ON_DATA_ACCESS and OFFLINE.
  DWORD a = sys->GetFileAttributesW(p("f.bin").c_str());
  EXPECT_TRUE(a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_OFFLINE);
  HANDLE h = open("f.bin", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // [doc cf:nf-cfapi-cfgetplaceholderinfo] a handle without data access suffices.
  alignas(8) char buf[4128];
  DWORD got = 0;
  ASSERT_EQ(sys->CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buf, sizeof(buf), &got), S_OK);
  CF_PLACEHOLDER_BASIC_INFO b;
  std::memcpy(&b, buf, 28);
  EXPECT_EQ(b.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(std::string(buf + 28, b.FileIdentityLength), "klq1|n:f");
  EXPECT_TRUE(sys->CloseHandle(h));
  // [doc cf:nf-cfapi-cfcreateplaceholders] an existing name fails that entry.
  HRESULT entry = S_OK;
  EXPECT_LT(placeholder("F.BIN", 1, "klq1|n:g", &entry), 0);
  EXPECT_EQ(entry, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // [observed gist] a plain file is not a cloud file.
  write("plain.txt", "x");
  h = open("plain.txt", 0);
  EXPECT_EQ(sys->CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buf, sizeof(buf), &got),
            HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE));
  EXPECT_TRUE(sys->CloseHandle(h));
}

TEST_F(Contract, HydrationFetchesThroughTheProviderInAlignedTransfers) {
  pr.data.assign(20000, '\0');
  for (size_t i = 0; i < pr.data.size(); i++) pr.data[i] = char('a' + i % 26);
  pr.misalignFirst = true;
  connect();
  ASSERT_EQ(placeholder("f.bin", 20000, "klq1|n:f"), S_OK);
  HANDLE h = open("f.bin", WRITE_DAC);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // [doc cf:nf-cfapi-cfhydrateplaceholder] returns once the range is here, fetched through the
  // provider's FETCH_DATA callback.
  EXPECT_EQ(sys->CfHydratePlaceholder(h, 0, -1, 0, nullptr), S_OK);
  EXPECT_TRUE(sys->CloseHandle(h));
  EXPECT_GE(pr.fetches.load(), 1);
  // [doc cf:ns-cfapi-cf_operation_parameters] a transfer's offset is a multiple of 4,096.
  EXPECT_LT(pr.misaligned, 0);
  if (v.strict) {
    EXPECT_THAT(v.broken(), ::testing::HasSubstr("a transfer starts at a multiple of 4096 bytes"));
  }
  EXPECT_FALSE(sys->GetFileAttributesW(p("f.bin").c_str()) & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  h = open("f.bin", GENERIC_READ);
  std::string back(20000, '\0');
  DWORD n = 0;
  ASSERT_TRUE(sys->ReadFile(h, back.data(), DWORD(back.size()), &n, nullptr));
  EXPECT_EQ(n, 20000u);
  EXPECT_EQ(back, pr.data);
  EXPECT_TRUE(sys->CloseHandle(h));
}

TEST_F(Contract, AnswersThatBreakThePlatformsRulesAreRefused) {
  pr.data.assign(20000, 'k');
  struct row {
    const char* rule;  // the rule, as a strict volume names it
    std::function<void(CF_OPERATION_INFO&, CF_OPERATION_PARAMETERS&)> change;
    HRESULT result;
  } rows[] = {
      // [doc cf:nf-cfapi-cfexecute] records of their own size, and ParamSize exact.
      {"CF_OPERATION_INFO.StructSize", [](auto& o, auto&) { o.StructSize = 40; }, E_INVALIDARG},
      {"the ParamSize of this answer is 40", [](auto&, auto& p) { p.ParamSize = sizeof(p); }, E_INVALIDARG},
      // [doc cf:ns-cfapi-cf_operation_parameters] 4,096-byte pieces, the last one ending the file.
      {"a transfer ends at the file's end", [](auto&, auto& p) { p.TransferData.Offset = 16384; },
       HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST)},
      {"a transfer is a multiple of 4096 bytes unless it ends the file",
       [](auto&, auto& p) { p.TransferData.Length = 1000; }, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST)},
      // [doc cf:ns-cfapi-cf_operation_info] the keys come from the request being answered.
      {"an answer carries the keys of its own request", [](auto& o, auto&) { o.RequestKey += 1000; },
       HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST)},
  };
  for (auto& r : rows)
    pr.first.push_back([&, change = r.change](const CF_CALLBACK_INFO* info) {
      CF_OPERATION_INFO op = answer(info, CF_OPERATION_TYPE_TRANSFER_DATA);
      CF_OPERATION_PARAMETERS t{};
      t.ParamSize = kTransferDataParamSize;
      t.TransferData.Buffer = pr.data.data();
      t.TransferData.Length = 4096;
      change(op, t);
      return sys->CfExecute(&op, &t);
    });
  pr.ackTwice = true;
  connect();
  ASSERT_EQ(placeholder("f.bin", 20000, "klq1|n:f"), S_OK);
  ASSERT_EQ(placeholder("g", 1, "klq1|n:g"), S_OK);
  HANDLE h = open("f.bin", WRITE_DAC);
  EXPECT_EQ(sys->CfHydratePlaceholder(h, 0, -1, 0, nullptr), S_OK) << "the right answers after the wrong ones";
  EXPECT_TRUE(sys->CloseHandle(h));
  // [doc cf:ne-cfapi-cf_callback_type] a delete is answered once.
  auto second = pr.secondAck.get_future();
  EXPECT_TRUE(sys->DeleteFileW(p("g").c_str()));
  EXPECT_EQ(second.get(), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
  ASSERT_EQ(pr.firstResults.size(), std::size(rows));
  std::string broken = v.broken();
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(pr.firstResults[i], rows[i].result) << rows[i].rule;
    if (v.strict) {
      EXPECT_THAT(broken, ::testing::HasSubstr(rows[i].rule));
    }
  }
  if (v.strict) {
    EXPECT_THAT(broken, ::testing::HasSubstr("a request is answered once"));
  }
}

TEST_F(Contract, InSyncAndPinStatesRuleWhatMayBeDehydrated) {
  pr.data = std::string(5000, 'x');
  connect();
  ASSERT_EQ(placeholder("f.bin", 5000, "klq1|n:f"), S_OK);
  HANDLE h = open("f.bin", WRITE_DAC);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(sys->CfHydratePlaceholder(h, 0, -1, 0, nullptr), S_OK);
  EXPECT_TRUE(sys->CloseHandle(h));
  // [doc cf:nf-cfapi-cfupdateplaceholder] the caller keeps others away while it dehydrates.
  h = open("f.bin", WRITE_DAC | FILE_READ_DATA, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // [doc cf:ne-cfapi-cf_pin_state] PINNED shows as FILE_ATTRIBUTE_PINNED, and a pinned file is not
  // dehydrated (ERROR_CLOUD_FILE_PINNED).
  ASSERT_EQ(sys->CfSetPinState(h, CF_PIN_STATE_PINNED, 0, nullptr), S_OK);
  EXPECT_TRUE(sys->GetFileAttributesW(p("f.bin").c_str()) & FILE_ATTRIBUTE_PINNED);
  EXPECT_EQ(sys->CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PINNED));
  ASSERT_EQ(sys->CfSetPinState(h, CF_PIN_STATE_UNSPECIFIED, 0, nullptr), S_OK);
  EXPECT_EQ(sys->CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0,
                                     CF_UPDATE_FLAG_VERIFY_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr),
            S_OK);
  EXPECT_TRUE(sys->GetFileAttributesW(p("f.bin").c_str()) & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  EXPECT_TRUE(sys->CloseHandle(h));
  // [doc cf:ne-cfapi-cf_insync_policy] a data write clears the in-sync state; VERIFY_IN_SYNC then
  // refuses the update (the notes expect ERROR_CLOUD_FILE_NOT_IN_SYNC).
  write("f.bin", "changed here");
  h = open("f.bin", WRITE_DAC);
  EXPECT_EQ(sys->CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0,
                                     CF_UPDATE_FLAG_VERIFY_IN_SYNC | CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
  EXPECT_TRUE(sys->CloseHandle(h));
}

TEST_F(Contract, DeletingAPlaceholderWaitsForTheProvidersAnswer) {
  connect();
  ASSERT_EQ(placeholder("a", 1, "klq1|n:a"), S_OK);
  // [doc cf:ne-cfapi-cf_callback_type] NOTIFY_DELETE before the deletion; a failing status fails it.
  pr.deleteStatus = STATUS_CLOUD_FILE_ACCESS_DENIED;
  EXPECT_FALSE(sys->DeleteFileW(p("a").c_str()));
  EXPECT_EQ(sys->GetLastError(), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_NE(sys->GetFileAttributesW(p("a").c_str()), INVALID_FILE_ATTRIBUTES);
  pr.deleteStatus = 0;
  EXPECT_TRUE(sys->DeleteFileW(p("a").c_str()));
  EXPECT_EQ(pr.deletes.load(), 2);
}

TEST_F(Contract, ARequestLeftUnansweredIsGivenUpAtTheTimeLimit) {
  if (!v.timeout) GTEST_SKIP() << "the platform's time limit (60 s) cannot be shortened here";
  v.timeout(std::chrono::milliseconds(300));
  pr.silent = true;
  connect();
  ASSERT_EQ(placeholder("a", 1, "klq1|n:a"), S_OK);
  // [doc cf:nf-cfapi-cfexecute] a request not answered within the time limit fails.
  EXPECT_FALSE(sys->DeleteFileW(p("a").c_str()));
  EXPECT_EQ(sys->GetLastError(), ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
  EXPECT_NE(sys->GetFileAttributesW(p("a").c_str()), INVALID_FILE_ATTRIBUTES);
  if (v.strict) {
    EXPECT_THAT(v.broken(), ::testing::HasSubstr("a request is answered within the platform's time limit"));
  }
}

TEST_F(Contract, ChangesBelowAWatchedFolderAreReportedByName) {
  HANDLE dir = sys->CreateFileW(v.dir.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  std::vector<std::pair<DWORD, std::u16string>> seen;
  std::thread reader([&] {
    alignas(4) static char buf[65536];
    while (seen.size() < 3) {
      DWORD got = 0;
      // [doc rdcw] records relative to the folder, chained by NextEntryOffset.
      if (!sys->ReadDirectoryChangesW(dir, buf, sizeof(buf), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, &got, nullptr,
                                      nullptr))
        return;
      for (DWORD at = 0; at < got;) {
        FILE_NOTIFY_INFORMATION fni;
        std::memcpy(&fni, buf + at, 12);
        std::u16string name(fni.FileNameLength / 2, u'\0');
        std::memcpy(name.data(), buf + at + 12, fni.FileNameLength);
        seen.push_back({fni.Action, name});
        if (!fni.NextEntryOffset) break;
        at += fni.NextEntryOffset;
      }
    }
  });
  v.watching();
  write("new.txt", "x");
  ASSERT_TRUE(sys->MoveFileExW(p("new.txt").c_str(), p("old.txt").c_str(), 0));
  reader.join();
  EXPECT_TRUE(sys->CloseHandle(dir));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(FILE_ACTION_ADDED, std::u16string(u"new.txt")));
  EXPECT_EQ(seen[1], std::make_pair(FILE_ACTION_RENAMED_OLD_NAME, std::u16string(u"new.txt")));
  EXPECT_EQ(seen[2], std::make_pair(FILE_ACTION_RENAMED_NEW_NAME, std::u16string(u"old.txt")));
}

}  // namespace
}  // namespace klq::winsys::testing
