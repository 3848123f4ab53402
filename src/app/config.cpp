#include "app/config.h"

#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace klq::app {

using base::Json;

std::string encodeConfig(const config& c) {
  // nlohmann keeps keys sorted, which is the file's order: base, login, token.
  Json j = Json::object();
  j["base"] = c.Base;
  j["login"] = c.Login;
  j["token"] = c.Token;
  return base::Dump(j, 1);
}

base::Error save(config& c, const std::string& path, const Protector& protect) {
  KLQ_TRY_ASSIGN(std::string sealed, protect(c.token, false));
  c.Token = base::kStdBase64.Encode(sealed);
  const std::string bytes = encodeConfig(c);
  const std::string tmp = path + ".new";
  {
    KLQ_TRY_ASSIGN(base::File f, base::File::Open(tmp, base::File::kWrite));
    KLQ_TRY(f.Write(bytes));
    KLQ_TRY(f.Flush());
    KLQ_TRY(f.Close());
  }
  std::error_code ec;
  std::filesystem::rename(base::PathFromUtf8(tmp), base::PathFromUtf8(path), ec);
  if (ec) return base::New("rename " + tmp + ": " + ec.message());
  return {};
}

config loadConfig(const std::string& path, const Protector& protect) {
  auto bytes = base::ReadWholeFile(path);
  if (!bytes) return {};
  auto j = base::Parse(*bytes);
  if (!j || !j->is_object()) return {};
  config c;
  for (auto [key, field] : {std::pair{"base", &c.Base}, {"login", &c.Login}, {"token", &c.Token}}) {
    const Json* v = base::FindFold(*j, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return {};  // a foreign file: nothing of it is trusted
    *field = v->get<std::string>();
  }
  auto sealed = base::kStdBase64.Decode(c.Token);
  if (!sealed) return c;
  auto plain = protect(*sealed, true);
  if (!plain) {
    base::Logf("token: %v", plain.error());
    return c;
  }
  c.token = std::move(*plain);
  return c;
}

}  // namespace klq::app
