// The Win32 and Cloud Files calls that the provider makes, as one interface: winsys::Real forwards
// them to kernel32 and cldapi.dll, winsys::Sim carries them out on a simulated volume.
//
// Names, arguments and results are the platform's: handles, access and share masks, attribute
// bits, Win32 error codes (read with GetLastError after a failing call) and HRESULTs. The records
// of the Cloud Files API are declared here with the layout of 64-bit Windows, from the API's
// public documentation; the sizes are checked below.
//
// A _win.cpp file includes this header before <windows.h>, whose macros carry the same names.
#pragma once

#if defined(_WINDOWS_) || defined(_WINDOWS_H)
#error "include winsys/sys.h before <windows.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace klq::winsys {

// --- basic types -------------------------------------------------------------------------------

using BOOL = int32_t;
using BYTE = uint8_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using LARGE_INTEGER = int64_t;  // passed by value: the 64-bit convention hands it over as one
using USN = int64_t;
using ULONG_PTR = uintptr_t;
using WCHAR = char16_t;  // wchar_t on Windows: the same 16-bit units
using LPCWSTR = const WCHAR*;
using HANDLE = void*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

inline constexpr int MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;  // 0 in the last record
  DWORD Action;
  DWORD FileNameLength;  // bytes
  WCHAR FileName[1];     // relative to the watched folder, not terminated
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

// --- kernel32 values ---------------------------------------------------------------------------

// Access rights.
inline constexpr DWORD FILE_READ_DATA = 0x1;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x1;
inline constexpr DWORD FILE_WRITE_DATA = 0x2;
inline constexpr DWORD FILE_APPEND_DATA = 0x4;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD WRITE_DAC = 0x40000;
inline constexpr DWORD SYNCHRONIZE = 0x100000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags of CreateFileW.
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x200000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x2000000;

// GetFinalPathNameByHandleW.
inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;
inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

// MoveFileExW.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr DWORD FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr DWORD FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;

// ReadDirectoryChangesW filters and actions.
inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
inline constexpr DWORD ERROR_NOT_A_CLOUD_FILE = 376;
inline constexpr DWORD ERROR_CLOUD_FILE_NOT_IN_SYNC = 377;
inline constexpr DWORD ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
inline constexpr DWORD ERROR_CLOUD_FILE_INVALID_REQUEST = 380;
inline constexpr DWORD ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE = 388;
inline constexpr DWORD ERROR_CLOUD_FILE_UNSUCCESSFUL = 389;
inline constexpr DWORD ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 390;
inline constexpr DWORD ERROR_CLOUD_FILE_IN_USE = 391;
inline constexpr DWORD ERROR_CLOUD_FILE_PINNED = 392;
inline constexpr DWORD ERROR_CLOUD_FILE_ACCESS_DENIED = 395;
inline constexpr DWORD ERROR_CLOUD_FILE_REQUEST_CANCELED = 398;
inline constexpr DWORD ERROR_NOT_A_CLOUD_SYNC_ROOT = 405;
inline constexpr DWORD ERROR_CLOUD_FILE_REQUEST_TIMEOUT = 426;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_NOTIFY_ENUM_DIR = 1022;

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
inline constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFF);
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 ? S_OK : HRESULT((code & 0xFFFF) | 0x80070000u);
}

// Cloud Files status codes (NTSTATUS) used in answers.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_CLOUD_FILE_INVALID_REQUEST = NTSTATUS(0xC000CF0B);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE = NTSTATUS(0xC000CF11);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_UNSUCCESSFUL = NTSTATUS(0xC000CF12);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_ACCESS_DENIED = NTSTATUS(0xC000CF18);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_REQUEST_CANCELED = NTSTATUS(0xC000CF1B);

// --- Cloud Files records -----------------------------------------------------------------------

using CF_CONNECTION_KEY = int64_t;
using CF_TRANSFER_KEY = LARGE_INTEGER;
using CF_REQUEST_KEY = LARGE_INTEGER;
using CF_CALLBACK_TYPE = uint32_t;
using CF_OPERATION_TYPE = uint32_t;
using CF_REGISTER_FLAGS = uint32_t;
using CF_CONNECT_FLAGS = uint32_t;
using CF_CREATE_FLAGS = uint32_t;
using CF_UPDATE_FLAGS = uint32_t;
using CF_CONVERT_FLAGS = uint32_t;
using CF_REVERT_FLAGS = uint32_t;
using CF_HYDRATE_FLAGS = uint32_t;
using CF_PIN_STATE = uint32_t;
using CF_SET_PIN_FLAGS = uint32_t;
using CF_IN_SYNC_STATE = uint32_t;
using CF_SET_IN_SYNC_FLAGS = uint32_t;
using CF_PLACEHOLDER_INFO_CLASS = uint32_t;
using CF_PLACEHOLDER_CREATE_FLAGS = uint32_t;

struct CF_SYNC_STATUS;  // only ever passed as null

struct CF_PROCESS_INFO {
  DWORD StructSize;
  DWORD ProcessId;
  LPCWSTR ImagePath;
  LPCWSTR PackageName;
  LPCWSTR ApplicationId;
  LPCWSTR CommandLine;
  DWORD SessionId;
};

struct CF_CALLBACK_INFO {
  DWORD StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  void* CallbackContext;
  LPCWSTR VolumeGuidName;
  LPCWSTR VolumeDosName;
  DWORD VolumeSerialNumber;
  LARGE_INTEGER SyncRootFileId;
  const void* SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LARGE_INTEGER FileId;
  LARGE_INTEGER FileSize;
  const void* FileIdentity;
  DWORD FileIdentityLength;
  LPCWSTR NormalizedPath;  // from the volume's root, with a leading backslash
  CF_TRANSFER_KEY TransferKey;
  BYTE PriorityHint;
  const void* CorrelationVector;
  const CF_PROCESS_INFO* ProcessInfo;  // null unless the connection asked for it
  CF_REQUEST_KEY RequestKey;
};

struct CF_CALLBACK_PARAMETERS {
  ULONG ParamSize;
  union {
    struct {
      DWORD Flags;
      LARGE_INTEGER RequiredFileOffset;
      LARGE_INTEGER RequiredLength;
      LARGE_INTEGER OptionalFileOffset;
      LARGE_INTEGER OptionalLength;
      LARGE_INTEGER LastDehydrationTime;
      DWORD LastDehydrationReason;
    } FetchData;
    struct {
      DWORD Flags;
      struct {
        LARGE_INTEGER FileOffset;
        LARGE_INTEGER Length;
      } FetchData;
    } Cancel;
    struct {
      DWORD Flags;
      LPCWSTR Pattern;
    } FetchPlaceholders;
    struct {
      DWORD Flags;
    } Delete;
    struct {
      DWORD Flags;
      LPCWSTR TargetPath;
    } Rename;
  };
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

struct CF_OPERATION_INFO {
  DWORD StructSize;
  CF_OPERATION_TYPE Type;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey;
  const void* CorrelationVector;
  const CF_SYNC_STATUS* SyncStatus;
  CF_REQUEST_KEY RequestKey;
};

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};

struct CF_PLACEHOLDER_CREATE_INFO {
  LPCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  const void* FileIdentity;
  DWORD FileIdentityLength;
  CF_PLACEHOLDER_CREATE_FLAGS Flags;
  HRESULT Result;  // written back
  USN CreateUsn;   // written back
};

struct CF_OPERATION_PARAMETERS {
  ULONG ParamSize;
  union {
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
      const void* Buffer;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
    } TransferData;
    struct {
      DWORD Flags;
      void* Buffer;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
      LARGE_INTEGER ReturnedLength;
    } RetrieveData;
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
      LARGE_INTEGER Offset;
      LARGE_INTEGER Length;
    } AckData;
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
      LARGE_INTEGER PlaceholderTotalCount;
      CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray;
      DWORD PlaceholderCount;
      DWORD EntriesProcessed;  // written back
    } TransferPlaceholders;
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
      const void* FileIdentity;
      DWORD FileIdentityLength;
    } AckDehydrate;
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
    } AckRename;
    struct {
      DWORD Flags;
      NTSTATUS CompletionStatus;
    } AckDelete;
  };
};

// ParamSize of an answer: the member's offset plus the member's exact size.
inline constexpr ULONG kTransferDataParamSize = 40;
inline constexpr ULONG kTransferPlaceholdersParamSize = 40;
inline constexpr ULONG kAckParamSize = 16;

struct CF_HYDRATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};
struct CF_POPULATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};

struct CF_SYNC_POLICIES {
  ULONG StructSize;
  CF_HYDRATION_POLICY Hydration;
  CF_POPULATION_POLICY Population;
  ULONG InSync;
  ULONG HardLink;
  ULONG PlaceholderManagement;
};

struct CF_SYNC_REGISTRATION {
  ULONG StructSize;
  LPCWSTR ProviderName;
  LPCWSTR ProviderVersion;
  const void* SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  const void* FileIdentity;
  DWORD FileIdentityLength;
  GUID ProviderId;
};

struct CF_FILE_RANGE {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER Length;
};

struct CF_PLACEHOLDER_BASIC_INFO {
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  BYTE FileIdentity[1];
};

struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  CF_PIN_STATE PinState;
  CF_IN_SYNC_STATE InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  BYTE FileIdentity[1];
};

// The layouts of 64-bit Windows.
static_assert(sizeof(void*) == 8, "the records are declared for 64-bit Windows");
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);
static_assert(sizeof(FILE_BASIC_INFO) == 40);
static_assert(sizeof(CF_PROCESS_INFO) == 48 && offsetof(CF_PROCESS_INFO, SessionId) == 40);
static_assert(sizeof(CF_CALLBACK_INFO) == 152);
static_assert(offsetof(CF_CALLBACK_INFO, FileIdentity) == 88 && offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104 &&
              offsetof(CF_CALLBACK_INFO, TransferKey) == 112 && offsetof(CF_CALLBACK_INFO, ProcessInfo) == 136 &&
              offsetof(CF_CALLBACK_INFO, RequestKey) == 144);
static_assert(sizeof(CF_CALLBACK_PARAMETERS) == 64);
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData.RequiredFileOffset) == 16 &&
              offsetof(CF_CALLBACK_PARAMETERS, FetchData.OptionalLength) == 40 &&
              offsetof(CF_CALLBACK_PARAMETERS, FetchData.LastDehydrationReason) == 56 &&
              offsetof(CF_CALLBACK_PARAMETERS, Cancel.FetchData.Length) == 24 &&
              offsetof(CF_CALLBACK_PARAMETERS, Rename.TargetPath) == 16);
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);
static_assert(sizeof(CF_OPERATION_INFO) == 48 && offsetof(CF_OPERATION_INFO, RequestKey) == 40);
static_assert(sizeof(CF_FS_METADATA) == 48);
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88 && offsetof(CF_PLACEHOLDER_CREATE_INFO, FileIdentity) == 56 &&
              offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72 && offsetof(CF_PLACEHOLDER_CREATE_INFO, CreateUsn) == 80);
static_assert(sizeof(CF_OPERATION_PARAMETERS) == 48);
static_assert(offsetof(CF_OPERATION_PARAMETERS, TransferData.Length) + 8 == kTransferDataParamSize &&
              offsetof(CF_OPERATION_PARAMETERS, TransferPlaceholders.EntriesProcessed) + 4 ==
                  kTransferPlaceholdersParamSize &&
              offsetof(CF_OPERATION_PARAMETERS, AckDelete.CompletionStatus) + 4 == kAckParamSize &&
              offsetof(CF_OPERATION_PARAMETERS, RetrieveData.ReturnedLength) == 40);
static_assert(sizeof(CF_SYNC_POLICIES) == 24 && offsetof(CF_SYNC_POLICIES, PlaceholderManagement) == 20);
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72 && offsetof(CF_SYNC_REGISTRATION, ProviderId) == 52);
static_assert(sizeof(CF_FILE_RANGE) == 16);
static_assert(sizeof(CF_PLACEHOLDER_BASIC_INFO) == 32 && offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) == 28);
static_assert(sizeof(CF_PLACEHOLDER_STANDARD_INFO) == 64 &&
              offsetof(CF_PLACEHOLDER_STANDARD_INFO, ModifiedDataSize) == 16 &&
              offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);

// --- Cloud Files values ------------------------------------------------------------------------

inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_FETCH_DATA = 0;
inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2;
inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3;
inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_NOTIFY_DELETE = 9;
inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_NOTIFY_RENAME = 11;
inline constexpr CF_CALLBACK_TYPE CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF;

inline constexpr CF_OPERATION_TYPE CF_OPERATION_TYPE_TRANSFER_DATA = 0;
inline constexpr CF_OPERATION_TYPE CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4;
inline constexpr CF_OPERATION_TYPE CF_OPERATION_TYPE_ACK_DELETE = 6;
inline constexpr CF_OPERATION_TYPE CF_OPERATION_TYPE_ACK_RENAME = 7;

inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_UPDATE = 1;
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT = 2;
inline constexpr CF_REGISTER_FLAGS CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT = 4;

inline constexpr CF_CONNECT_FLAGS CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 2;
inline constexpr CF_CONNECT_FLAGS CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 4;
inline constexpr CF_CONNECT_FLAGS CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 8;

inline constexpr CF_CREATE_FLAGS CF_CREATE_FLAG_NONE = 0;
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 1;
inline constexpr CF_PLACEHOLDER_CREATE_FLAGS CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 2;

inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x8;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x10;
inline constexpr CF_UPDATE_FLAGS CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40;

inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
inline constexpr CF_CONVERT_FLAGS CF_CONVERT_FLAG_DEHYDRATE = 0x2;

inline constexpr CF_PIN_STATE CF_PIN_STATE_UNSPECIFIED = 0;
inline constexpr CF_PIN_STATE CF_PIN_STATE_PINNED = 1;
inline constexpr CF_PIN_STATE CF_PIN_STATE_UNPINNED = 2;
inline constexpr CF_PIN_STATE CF_PIN_STATE_EXCLUDED = 3;
inline constexpr CF_PIN_STATE CF_PIN_STATE_INHERIT = 4;
inline constexpr CF_SET_PIN_FLAGS CF_SET_PIN_FLAG_RECURSE = 1;

inline constexpr CF_IN_SYNC_STATE CF_IN_SYNC_STATE_NOT_IN_SYNC = 0;
inline constexpr CF_IN_SYNC_STATE CF_IN_SYNC_STATE_IN_SYNC = 1;

inline constexpr CF_PLACEHOLDER_INFO_CLASS CF_PLACEHOLDER_INFO_BASIC = 0;
inline constexpr CF_PLACEHOLDER_INFO_CLASS CF_PLACEHOLDER_INFO_STANDARD = 1;

inline constexpr USHORT CF_HYDRATION_POLICY_FULL = 2;
inline constexpr USHORT CF_HYDRATION_POLICY_MODIFIER_AUTO_DEHYDRATION_ALLOWED = 4;
inline constexpr USHORT CF_POPULATION_POLICY_FULL = 2;
inline constexpr ULONG CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE = 0x80000000;
inline constexpr ULONG CF_HARDLINK_POLICY_NONE = 0;
inline constexpr ULONG CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0;

inline constexpr DWORD CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION = 2;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 1;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE = 2;
inline constexpr DWORD CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 4;
inline constexpr DWORD CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 1;
inline constexpr DWORD CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 2;
inline constexpr DWORD CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 1;
inline constexpr DWORD CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 2;

// --- the facade --------------------------------------------------------------------------------

// Every call the provider makes. Win32 functions report failure by their result (FALSE,
// INVALID_HANDLE_VALUE, INVALID_FILE_ATTRIBUTES) and the code through GetLastError on the same
// thread; Cloud Files functions return an HRESULT. Arguments the provider always passes as null
// (security attributes, template files, completion routines) are kept, so the calls read as the
// platform's.
class Sys {
 public:
  virtual ~Sys() = default;

  // kernel32
  virtual DWORD GetLastError() = 0;
  virtual DWORD GetCurrentProcessId() = 0;
  virtual HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                             DWORD flagsAndAttributes, HANDLE templateFile) = 0;
  virtual BOOL CloseHandle(HANDLE h) = 0;
  [[nodiscard]] virtual BOOL ReadFile(HANDLE h, void* buf, DWORD len, DWORD* read, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual BOOL WriteFile(HANDLE h, const void* buf, DWORD len, DWORD* written, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) = 0;
  // The path of an open item with links resolved: from the root of its volume with
  // VOLUME_NAME_NONE. Returns its length, or the room needed with the terminator, or 0.
  virtual DWORD GetFinalPathNameByHandleW(HANDLE h, WCHAR* buf, DWORD len, DWORD flags) = 0;
  virtual DWORD GetFileAttributesW(LPCWSTR name) = 0;
  [[nodiscard]] virtual BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) = 0;
  [[nodiscard]] virtual BOOL CreateDirectoryW(LPCWSTR name, void* security) = 0;
  [[nodiscard]] virtual BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) = 0;
  [[nodiscard]] virtual BOOL DeleteFileW(LPCWSTR name) = 0;
  [[nodiscard]] virtual BOOL RemoveDirectoryW(LPCWSTR name) = 0;
  virtual HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) = 0;
  virtual BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) = 0;
  virtual BOOL FindClose(HANDLE find) = 0;
  virtual BOOL ReadDirectoryChangesW(HANDLE dir, void* buf, DWORD len, BOOL subtree, DWORD filter, DWORD* returned,
                                     OVERLAPPED* ov, void* completion) = 0;

  // cldapi.dll. Missing gives the lookup error when the named function (for example
  // "CfExecute") cannot be found; the provider asks before every call.
  virtual base::Error Missing(std::string_view function) = 0;
  [[nodiscard]] virtual HRESULT CfRegisterSyncRoot(LPCWSTR root, const CF_SYNC_REGISTRATION* reg,
                                                   const CF_SYNC_POLICIES* policies, CF_REGISTER_FLAGS flags) = 0;
  [[nodiscard]] virtual HRESULT CfUnregisterSyncRoot(LPCWSTR root) = 0;
  [[nodiscard]] virtual HRESULT CfConnectSyncRoot(LPCWSTR root, const CF_CALLBACK_REGISTRATION* table,
                                                  const void* context, CF_CONNECT_FLAGS flags,
                                                  CF_CONNECTION_KEY* key) = 0;
  [[nodiscard]] virtual HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) = 0;
  [[nodiscard]] virtual HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) = 0;
  [[nodiscard]] virtual HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer,
                                                         LARGE_INTEGER total, LARGE_INTEGER completed) = 0;
  [[nodiscard]] virtual HRESULT CfCreatePlaceholders(LPCWSTR base, CF_PLACEHOLDER_CREATE_INFO* infos, DWORD count,
                                                     CF_CREATE_FLAGS flags, DWORD* processed) = 0;
  [[nodiscard]] virtual HRESULT CfUpdatePlaceholder(HANDLE h, const CF_FS_METADATA* meta, const void* identity,
                                                    DWORD identityLen, const CF_FILE_RANGE* ranges, DWORD rangeCount,
                                                    CF_UPDATE_FLAGS flags, USN* usn, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual HRESULT CfGetPlaceholderInfo(HANDLE h, CF_PLACEHOLDER_INFO_CLASS cls, void* buf, DWORD len,
                                                     DWORD* returned) = 0;
  [[nodiscard]] virtual HRESULT CfSetPinState(HANDLE h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual HRESULT CfSetInSyncState(HANDLE h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags,
                                                 USN* usn) = 0;
  [[nodiscard]] virtual HRESULT CfHydratePlaceholder(HANDLE h, LARGE_INTEGER start, LARGE_INTEGER length,
                                                     CF_HYDRATE_FLAGS flags, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual HRESULT CfConvertToPlaceholder(HANDLE h, const void* identity, DWORD identityLen,
                                                       CF_CONVERT_FLAGS flags, USN* usn, OVERLAPPED* ov) = 0;
  [[nodiscard]] virtual HRESULT CfRevertPlaceholder(HANDLE h, CF_REVERT_FLAGS flags, OVERLAPPED* ov) = 0;
};

}  // namespace klq::winsys
