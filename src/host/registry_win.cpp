/*
 * Carries the registry interface over to the Win32 registry calls. systemRegistry gives the
 * registry object, whose create and open wrap a raw HKEY in a key that owns and closes it. Names
 * and texts are widened on the way in and narrowed on the way out, and a failed status is turned
 * into an error by winError. Access rights are fixed when a key is opened, so they decide which
 * calls on it can succeed.
 */
#include <windows.h>

#include <cstring>

#include "base/text.h"
#include "base/wide.h"
#include "host/registry.h"
#include "host/winerror.h"

namespace klq::host {

namespace {

// These are predefined handles, so nobody has to close them.
HKEY root(hive h) { return h == hive::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class key final : public Registry::Key {
 public:
  // Takes over the handle, which must be open; the destructor closes it.
  explicit key(HKEY k) : k_(k) {}
  ~key() override { RegCloseKey(k_); }

  base::Result<regValue> get(const std::string& name) override {
    const std::wstring n = base::Wide(name);
    DWORD type = 0, size = 0;
    // The first call asks for the size alone, the second fills the buffer. A value that grows in
    // between makes the second call fail instead of being cut short.
    if (LSTATUS s = RegQueryValueExW(k_, n.c_str(), nullptr, &type, nullptr, &size); s != ERROR_SUCCESS)
      return base::Fail(winError(uint32_t(s)));
    std::string buf(size, '\0');
    if (LSTATUS s = RegQueryValueExW(k_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
        s != ERROR_SUCCESS)
      return base::Fail(winError(uint32_t(s)));
    regValue v;
    // The size is checked as well as the type, so the copy reads exactly the four bytes that num
    // holds.
    if (type == REG_DWORD && size == 4) {
      v.type = regValue::dword;
      std::memcpy(&v.num, buf.data(), 4);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      v.type = type == REG_SZ ? regValue::sz : regValue::expand;
      // size counts bytes and a wide character takes two: "ab" stored with its terminator is 6
      // bytes, so 3 characters, and the zero is then stripped. Stored text may have no terminator
      // or several, hence the loop.
      std::wstring w(size / 2, L'\0');
      std::memcpy(w.data(), buf.data(), w.size() * 2);
      while (!w.empty() && w.back() == 0) w.pop_back();
      v.text = base::Narrow(w);
    }
    return v;  // another type reads as none: it differs from anything we write
  }

  // A value of type none writes nothing and reports success, since s keeps its first value.
  base::Error set(const std::string& name, const regValue& v) override {
    const std::wstring n = base::Wide(name);
    LSTATUS s = ERROR_SUCCESS;
    if (v.type == regValue::dword) {
      const DWORD d = v.num;
      s = RegSetValueExW(k_, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    } else if (v.type != regValue::none) {
      const std::wstring w = base::Wide(v.text);
      // The byte count includes the terminator, as Windows expects: "ab" gives (2 + 1) * 2 = 6.
      s = RegSetValueExW(k_, n.c_str(), 0, v.type == regValue::sz ? REG_SZ : REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * 2));
    }
    return s == ERROR_SUCCESS ? base::Error() : winError(uint32_t(s));
  }

  base::Error remove(const std::string& name) override {
    LSTATUS s = RegDeleteValueW(k_, base::Wide(name).c_str());
    return s == ERROR_SUCCESS ? base::Error() : winError(uint32_t(s));
  }

 private:
  HKEY k_;
};

class winRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<Key>> create(hive h, const std::string& path) override {
    HKEY k = nullptr;
    // Windows makes missing parents itself and opens a key that exists. The handle is granted
    // setting alone, so reading values needs one from open.
    LSTATUS s = RegCreateKeyExW(root(h), base::Wide(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (s != ERROR_SUCCESS) return base::Fail(winError(uint32_t(s)));
    return std::unique_ptr<Key>(std::make_unique<key>(k));
  }
  base::Result<std::unique_ptr<Key>> open(hive h, const std::string& path) override {
    HKEY k = nullptr;
    // Both rights are asked for at once, so a key the user may read but not write fails here and
    // not at the first set.
    LSTATUS s = RegOpenKeyExW(root(h), base::Wide(path).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k);
    if (s != ERROR_SUCCESS) return base::Fail(winError(uint32_t(s)));
    return std::unique_ptr<Key>(std::make_unique<key>(k));
  }
  base::Result<std::vector<std::string>> subkeys(hive h, const std::string& path) override {
    HKEY k = nullptr;
    // This handle is not wrapped in a key, so it is closed by hand after the loop.
    LSTATUS s = RegOpenKeyExW(root(h), base::Wide(path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &k);
    if (s != ERROR_SUCCESS) return base::Fail(winError(uint32_t(s)));
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
      wchar_t buf[256];  // key names are at most 255 characters
      // n goes in as the buffer's room and comes out as the name's length without the terminator,
      // so it is set anew each round.
      DWORD n = std::size(buf);
      if (RegEnumKeyExW(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(base::Narrow(std::wstring_view(buf, n)));
    }
    RegCloseKey(k);
    return names;
  }
  base::Error removeKey(hive h, const std::string& path) override {
    // RegDeleteKeyW refuses a key that still has subkeys, the rule memRegistry follows too.
    LSTATUS s = RegDeleteKeyW(root(h), base::Wide(path).c_str());
    return s == ERROR_SUCCESS ? base::Error() : winError(uint32_t(s));
  }
};

}  // namespace

std::unique_ptr<Registry> systemRegistry() { return std::make_unique<winRegistry>(); }

}  // namespace klq::host
