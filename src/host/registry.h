// The registry as the Explorer entries use it: keys under the machine's or the user's hive, with
// number, text and expandable text values. The Windows side is registry_win.cpp; memRegistry
// serves tests and the demo.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace klq::host {

enum class hive { machine, user };

struct regValue {
  enum kind { none, dword, sz, expand };
  kind type = none;
  uint32_t num = 0;
  std::string text{};
  friend bool operator==(const regValue&, const regValue&) = default;
};

class Registry {
 public:
  class Key {
   public:
    virtual ~Key() = default;
    // ErrNotFound when the value is missing.
    virtual base::Result<regValue> get(const std::string& name) = 0;
    virtual base::Error set(const std::string& name, const regValue& v) = 0;
    // ErrNotFound when the value is missing.
    virtual base::Error remove(const std::string& name) = 0;
  };
  virtual ~Registry() = default;
  // Creates the key and its missing parents, or opens it, for setting values.
  virtual base::Result<std::unique_ptr<Key>> create(hive h, const std::string& path) = 0;
  // Opens an existing key for reading and setting values; ErrNotFound when it is missing.
  virtual base::Result<std::unique_ptr<Key>> open(hive h, const std::string& path) = 0;
  // The names of a key's subkeys; ErrNotFound when it is missing.
  virtual base::Result<std::vector<std::string>> subkeys(hive h, const std::string& path) = 0;
  // Deletes a key that has no subkeys; ErrNotFound when it is missing.
  virtual base::Error removeKey(hive h, const std::string& path) = 0;
};

// The Windows registry.
std::unique_ptr<Registry> systemRegistry();

// A registry in memory. Key paths compare without regard to letter case, as Windows does.
class memRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<Key>> create(hive h, const std::string& path) override;
  base::Result<std::unique_ptr<Key>> open(hive h, const std::string& path) override;
  base::Result<std::vector<std::string>> subkeys(hive h, const std::string& path) override;
  base::Error removeKey(hive h, const std::string& path) override;

  // What a test looks at and arranges.
  bool has(hive h, const std::string& path);
  // The values of a key by their upper-cased names.
  std::map<std::string, regValue> values(hive h, const std::string& path);
  int writes = 0;  // values set, also those that failed
  // Creating or writing under this hive fails with "access denied" (a user without rights).
  bool denyMachine = false;

 private:
  struct key {
    std::string name;  // as first written
    std::map<std::string, regValue> values;
  };
  class handle;
  static std::string fold(hive h, const std::string& path);
  std::mutex mu_;
  std::map<std::string, key> keys_;  // by folded "hive\\path"
};

}  // namespace klq::host
