#include "deskclient/api.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "tr/tr.h"

namespace klq::dc {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t errorBodyLimit = 65536;

// Ends its context when the operation returns.
struct scoped {
  Context ctx;
  base::CancelFunc cancel;
  explicit scoped(std::pair<Context, base::CancelFunc> p) : ctx(std::move(p.first)), cancel(std::move(p.second)) {}
  ~scoped() { cancel(); }
};

Result<json> parseJSON(std::string_view text, std::string_view what) {
  auto j = base::Parse(text);
  if (!j) return base::Fail(base::Errorf("%s: %w", what, j.error()));
  return j;
}

// A list of records under key; missing or null gives an empty list.
template <class T>
Result<std::vector<T>> records(const json& j, const char* key, std::string_view what) {
  std::vector<T> out;
  if (!j.is_object()) return base::Fail(base::Errorf("%s: the answer is not a JSON object", what));
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail(base::Errorf("%s: %q is not a list", what, key));
  out.reserve(it->size());
  for (const json& item : *it) {
    T v;
    if (Error err = FromJSON(item, v)) return base::Fail(base::Errorf("%s: %w", what, err));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// --- errors ---

std::string StatusError::Message() const { return tr::F("сервер ответил %d: %s", Code, Text); }

std::string Conflict::Message() const {
  return Exists ? tr::T("на сервере это имя уже занято") : tr::T("на сервере уже другая версия");
}

// --- requests ---

net::Headers expect::headers() const {
  net::Headers h;
  if (fresh) {
    h.Add("If-None-Match", "*");
    return h;
  }
  if (!node.empty()) h.Add("X-KLQ-Node", node);
  if (!hash.empty()) h.Add("If-Match", "\"" + hash + "\"");
  return h;
}

net::Values sectionQuery(const Root& root) {
  net::Values q;
  for (auto& [k, v] : root.query()) q.Add(k, v);
  return q;
}

std::string API::url(std::string_view path, const net::Values& query) const {
  std::string u = Base + std::string(path);
  if (!query.empty()) u += "?" + query.Encode();
  return u;
}

Result<net::Response> API::do_(const Context& ctx, std::string method, std::string_view path,
                               const net::Values& query, const net::Headers& extra,
                               const std::optional<std::string>& body) const {
  if (!HTTP) return base::Fail(base::New("no HTTP client"));
  net::Request req;
  req.method = std::move(method);
  req.url = url(path, query);
  req.headers.Add("User-Agent", "klq-client");
  if (!Token.empty()) req.headers.Add("Authorization", "Bearer " + Token);
  if (body) req.headers.Add("Content-Type", "application/json");
  for (const auto& h : extra) req.headers.Add(h.name, h.value);
  if (body) req.body = *body;
  return HTTP->Send(ctx, std::move(req));
}

Error API::failed(net::Response& resp) {
  std::string text;
  bool reset = false;
  if (resp.body) {
    if (auto b = net::ReadAll(*resp.body, errorBodyLimit)) {
      json j = json::parse(*b, nullptr, false);
      if (j.is_object()) {
        if (auto it = j.find("error"); it != j.end() && it->is_string()) text = it->get<std::string>();
        if (auto it = j.find("reset"); it != j.end() && it->is_boolean()) reset = it->get<bool>();
      }
    }
    resp.body->Close();
  }
  return base::Make<StatusError>(resp.status, std::move(text), reset);
}

Result<std::string> readAnswer(net::Body& body, size_t limit, std::string_view what) {
  // Room for the whole answer at once: the string never moves as it grows, and pages not written
  // to take no memory.
  std::string text;
  text.reserve(limit + 1);
  for (size_t n = 1; n > 0 && text.size() <= limit;) {
    const size_t at = text.size(), want = std::min<size_t>(limit + 1 - at, 64 << 10);
    text.resize(at + want);
    KLQ_TRY_ASSIGN(n, body.Read(std::span<char>(text.data() + at, want)));
    text.resize(at + n);
  }
  if (text.size() > limit)
    return base::Fail(base::Errorf("%s: the server's answer is larger than %d KiB", what, int64_t(limit >> 10)));
  return text;
}

Result<std::string> API::get(const Context& ctx, std::string_view path, const net::Values& query,
                             size_t limit) const {
  scoped deadline(base::WithTimeout(ctx, 60s));
  KLQ_TRY_ASSIGN(auto resp, do_(deadline.ctx, "GET", path, query, {}, std::nullopt));
  if (resp.status != 200) return base::Fail(failed(resp));
  auto body = readAnswer(*resp.body, limit, path);
  resp.body->Close();
  return body;
}

Result<std::optional<Change>> API::result(net::Response resp) {
  switch (resp.status) {
    case 200: {
      auto body = readAnswer(*resp.body, answerLimit, "changed item");
      resp.body->Close();
      KLQ_TRY(body);
      KLQ_TRY_ASSIGN(json j, parseJSON(*body, "changed item"));
      Change c;
      KLQ_TRY(FromJSON(j, c));
      if (c.Node.empty()) return base::Fail(tr::Error("сервер не назвал файл"));
      return c;
    }
    case 204:
      resp.body->Close();
      return std::optional<Change>();
    case 412: {
      bool exists = false;
      std::optional<Change> now;
      if (auto body = net::ReadAll(*resp.body, errorBodyLimit)) {
        json j = json::parse(*body, nullptr, false);
        if (j.is_object()) {
          bool ok = true;
          if (auto it = j.find("exists"); it != j.end() && !it->is_null()) {
            ok = it->is_boolean();
            if (ok) exists = it->get<bool>();
          }
          if (auto it = j.find("now"); ok && it != j.end() && !it->is_null()) {
            Change c;
            if (!FromJSON(*it, c)) now = std::move(c);
            else ok = false;
          }
          if (!ok) exists = false, now.reset();  // a body that does not decode says nothing
        }
      }
      resp.body->Close();
      return base::Fail(base::Make<Conflict>(exists, std::move(now)));
    }
    default:
      return base::Fail(failed(resp));
  }
}

Result<std::optional<Change>> API::change(const Context& ctx, std::string_view path, const Root& root,
                                          const expect& pre, const std::string& body) const {
  scoped limit(base::WithTimeout(ctx, 120s));
  KLQ_TRY_ASSIGN(auto resp, do_(limit.ctx, "POST", path, sectionQuery(root), pre.headers(), body));
  return result(std::move(resp));
}

// --- endpoints ---

Result<dc::Device> API::ThisDevice(const Context& ctx) const {
  scoped limit(base::WithTimeout(ctx, 30s));
  KLQ_TRY_ASSIGN(auto resp, do_(limit.ctx, "GET", "/api/device", {}, {}, std::nullopt));
  if (resp.status != 200 && resp.status != 401) return base::Fail(failed(resp));
  auto body = net::ReadAll(*resp.body, errorBodyLimit);
  resp.body->Close();
  dc::Device d;
  Error bad;
  if (!body) {
    bad = body.error();
  } else {
    json j = json::parse(*body, nullptr, false);
    if (!j.is_object()) bad = base::New("device: the answer is not a JSON object");
    auto str = [&](const char* key, std::string& out) {
      const json* v = base::FindFold(j, key);
      if (!v || v->is_null() || bad) return;
      if (v->is_string()) out = v->get<std::string>();
      else bad = base::Errorf("device: %q is not a text", key);
    };
    auto flag = [&](const char* key, bool& out) {
      const json* v = base::FindFold(j, key);
      if (!v || v->is_null() || bad) return;
      if (v->is_boolean()) out = v->get<bool>();
      else bad = base::Errorf("device: %q is not a boolean", key);
    };
    if (!bad) {
      str("ID", d.ID);
      str("Name", d.Name);
      str("Login", d.Login);
      flag("Gone", d.Gone);
      flag("Wipe", d.Wipe);
      str("Why", d.Why);
    }
  }
  if (resp.status == 200) {
    if (bad) return base::Fail(bad);
    return d;
  }
  // 401: the token is refused unless the server says this computer was disconnected. A body that
  // does not decode says nothing more, so it still reads as a refused token.
  if (!bad && d.Gone) return d;
  return base::Fail(base::Make<StatusError>(401, "", false));
}

Error API::Disconnect(const Context& ctx) const {
  scoped limit(base::WithTimeout(ctx, 15s));
  KLQ_TRY_ASSIGN(auto resp, do_(limit.ctx, "DELETE", "/api/device", {}, {}, std::nullopt));
  if (resp.status != 204) return failed(resp);
  resp.body->Close();
  return {};
}

Result<std::vector<Root>> API::Roots(const Context& ctx) const {
  KLQ_TRY_ASSIGN(auto body, get(ctx, "/api/sync/roots", {}, rootsLimit));
  KLQ_TRY_ASSIGN(json j, parseJSON(body, "roots"));
  auto roots = records<Root>(j, "roots", "roots");
  if (!roots) return roots;
  if (roots->empty()) return base::Fail(tr::Error("сервер не назвал ни одного раздела"));
  return roots;
}

Result<changesPage> API::Changes(const Context& ctx, const Root& root, const std::string& cursor) const {
  net::Values q = sectionQuery(root);
  q.Add("limit", "5000");
  if (!cursor.empty()) q.Add("cursor", cursor);
  KLQ_TRY_ASSIGN(auto body, get(ctx, "/api/sync/changes", q, pageLimit));
  KLQ_TRY_ASSIGN(json j, parseJSON(body, "changes"));
  changesPage page;
  KLQ_TRY_ASSIGN(page.changes, records<Change>(j, "changes", "changes"));
  if (auto it = j.find("cursor"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::New("changes: \"cursor\" is not a text"));
    page.cursor = it->get<std::string>();
  }
  if (auto it = j.find("more"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::New("changes: \"more\" is not a boolean"));
    page.more = it->get<bool>();
  }
  if (page.cursor.empty()) return base::Fail(tr::Error("лента изменений без курсора"));
  return page;
}

Result<std::vector<Change>> API::List(const Context& ctx, const Root& root, const std::string& path) const {
  net::Values q = sectionQuery(root);
  q.Add("path", path);
  KLQ_TRY_ASSIGN(auto body, get(ctx, "/api/files", q, listingLimit));
  KLQ_TRY_ASSIGN(json j, parseJSON(body, "files"));
  return records<Change>(j, "entries", "files");
}

Result<std::optional<Change>> API::Mkdir(const Context& ctx, const Root& root, const std::string& path) const {
  return change(ctx, "/api/mkdir", root, expect{.fresh = true}, base::Dump(json{{"path", path}}));
}

Result<std::optional<Change>> API::Rename(const Context& ctx, const Root& root, const std::string& from,
                                          const std::string& to, const std::string& node) const {
  return change(ctx, "/api/rename", root, expect{.node = node}, base::Dump(json{{"from", from}, {"to", to}}));
}

Error API::Trash(const Context& ctx, const Root& root, const std::string& path, const std::string& node,
                 const std::string& hash) const {
  auto r = change(ctx, "/api/trash", root, expect{.node = node, .hash = hash}, base::Dump(json{{"path", path}}));
  return r ? Error() : r.error();
}

Result<std::optional<dc::Usage>> API::Usage(const Context& ctx) const {
  KLQ_TRY_ASSIGN(auto body, get(ctx, "/api/me", {}));
  return usageOf(body);
}

// --- set-up ---

std::shared_ptr<net::Client> NewHTTP() {
  net::ClientOptions o;
  o.header_timeout = 180s;
  o.max_idle_per_host = 8;
  return net::NewClient(o);
}

namespace {

// Unicode white space: an address pasted from a page or a message often brings a no-break space.
bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Result<std::string> CleanBase(std::string_view typed) {
  while (!typed.empty()) {
    auto r = base::DecodeRune(typed);
    if (!space(r.cp)) break;
    typed.remove_prefix(r.len);
  }
  while (!typed.empty()) {
    size_t start = typed.size() - 1;
    while (start > 0 && typed.size() - start < 4 && (static_cast<unsigned char>(typed[start]) & 0xC0) == 0x80) start--;
    auto r = base::DecodeRune(typed.substr(start));
    if (r.len != typed.size() - start || !space(r.cp)) break;
    typed.remove_suffix(r.len);
  }
  if (typed.empty()) return base::Fail(tr::Error("укажите адрес сервера"));
  std::string text(typed);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = base::ParseURL(text);
  if (!u || u->host.empty() || u->has_user || (u->scheme != "https" && u->scheme != "http"))
    return base::Fail(tr::Error("адрес сервера не похож на правильный"));
  std::string clean = u->scheme + "://" + u->HostPort();
  // The host comes back decoded: an escaped "@", "/" or ":" in it would give an address with a
  // user part, a path or another port. The result must read back as the same host and port.
  auto back = base::ParseURL(clean);
  if (!back || back->has_user || back->host != u->host || back->port != u->port || !back->path.empty() ||
      !back->raw_query.empty() || !back->fragment.empty())
    return base::Fail(tr::Error("адрес сервера не похож на правильный"));
  return clean;
}

}  // namespace klq::dc
