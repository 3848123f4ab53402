// Files over Win32 handles.
#include <windows.h>

#include <algorithm>

#include "base/file.h"
#include "base/text.h"

namespace klq::base {

namespace {

std::wstring wide(const std::string& path) {
  std::u16string u = ToUtf16(path);
  return std::wstring(u.begin(), u.end());
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) out = ToUtf8(std::u16string(buf, buf + n));
  if (buf) LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

Error osError(std::string step, const std::string& path, DWORD code = GetLastError()) {
  FileError::Kind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileError::kMissing
                         : code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? FileError::kExists
                                                                                       : FileError::kOther;
  return Make<FileError>(std::move(step), path, int(code), systemMessage(code), kind);
}

HANDLE handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr size_t kMaxPiece = size_t(1) << 30;

}  // namespace

Result<File> File::Open(const std::string& path, Mode mode) {
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  // Others may read, and rename or delete the file (a save replaces it while a reader has it open).
  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  switch (mode) {
    case kRead: share |= FILE_SHARE_WRITE; break;
    case kWrite: access = GENERIC_WRITE, disposition = CREATE_ALWAYS; break;
    case kCreateNew: access = GENERIC_WRITE, disposition = CREATE_NEW; break;
    case kAppend: access = FILE_APPEND_DATA, disposition = OPEN_ALWAYS, share |= FILE_SHARE_WRITE; break;
  }
  HANDLE h = CreateFileW(wide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(osError(mode == kCreateNew ? "create" : "open", path));
  return File(path, reinterpret_cast<intptr_t>(h));
}

File::File(File&& o) noexcept : path_(std::move(o.path_)), h_(std::exchange(o.h_, kNone)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the one being replaced: nobody asked for its result
    path_ = std::move(o.path_);
    h_ = std::exchange(o.h_, kNone);
  }
  return *this;
}

File::~File() { (void)Close(); }  // a caller who cares closes first

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(handle(h_), buf, DWORD(std::min(n, kMaxPiece)), &got, nullptr)) return Fail(osError("read", path_));
  return size_t(got);
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handle(h_), data.data(), DWORD(std::min(data.size(), kMaxPiece)), &put, nullptr))
      return osError("write", path_);
    if (put == 0) return osError("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(put);
  }
  return {};
}

Result<uint64_t> File::Size() {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(handle(h_), &s)) return Fail(osError("stat", path_));
  return uint64_t(s.QuadPart);
}

Error File::Flush() {
  if (!FlushFileBuffers(handle(h_))) return osError("flush", path_);
  return {};
}

Error File::Close() {
  if (h_ == kNone) return {};
  if (!CloseHandle(handle(std::exchange(h_, kNone)))) return osError("close", path_);
  return {};
}

Error ReplaceKeepingBackup(const std::string& from, const std::string& to, const std::string& backup) {
  std::wstring wfrom = wide(from), wto = wide(to);
  if (GetFileAttributesW(wto.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      // The first version of the file: nothing to keep.
      if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) return osError("move " + from + " to", to);
      return {};
    }
  }
  if (!ReplaceFileW(wto.c_str(), wfrom.c_str(), wide(backup).c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                    nullptr))
    return osError("replace (by " + from + ", keeping " + backup + ")", to);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) return osError("remove", path);
  return {};
}

}  // namespace klq::base
