// The server client: every request the client makes to a KL&Q file server, and its transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "deskclient/disk.h"
#include "deskclient/records.h"
#include "deskclient/usage.h"
#include "net/client.h"
#include "net/url.h"

namespace klq::dc {

using base::Context;

// An unexpected HTTP status; its message is "сервер ответил %d: %s" in the current language.
class StatusError final : public base::ErrorValue {
 public:
  StatusError(int code, std::string text, bool reset) : Code(code), Text(std::move(text)), Reset(reset) {}
  std::string Message() const override;
  int Code;
  std::string Text;  // the server's "error"
  bool Reset;        // the server's "reset": the change feed must be read again from the start
};

// A failed precondition (412).
class Conflict final : public base::ErrorValue {
 public:
  Conflict(bool exists, std::optional<Change> now) : Exists(exists), Now(std::move(now)) {}
  std::string Message() const override;
  bool Exists;                // true: the name is taken by another item; false: another version
  std::optional<Change> Now;  // the item as it stands on the server, when the server said
};

// This computer's registration on the server.
struct Device {
  std::string ID{};
  std::string Name{};
  std::string Login{};
  bool Gone = false;  // the server disconnected this computer
  bool Wipe = false;  // the server asks that local copies be deleted
  std::string Why{};  // for the log
};

// Preconditions of a changing request.
struct expect {
  std::string node{};
  std::string hash{};
  bool fresh = false;  // the target must not exist yet
  // If-None-Match: * when fresh; otherwise X-KLQ-Node and If-Match "<hash>", each when given.
  net::Headers headers() const;
};

// One page of a change feed.
struct changesPage {
  std::vector<Change> changes;
  std::string cursor;
  bool more = false;
};

// Stops reading once its context has ended: ReadAt returns the context's error.
class ctxReader final : public LocalFile {
 public:
  ctxReader(Context ctx, LocalFile& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  Error Close() override { return inner_.Close(); }
  Result<now> Now() override { return inner_.Now(); }
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;

 private:
  Context ctx_;
  LocalFile& inner_;
};

// One upload from attempt to attempt. The session (kept by the engine in its saved state) says how
// far the server holds this file; Upload moves it on and tells Stored after every chunk the server
// stored. A session the server holds bytes of is taken up only when those bytes hash to
// Session.Sum; otherwise it is discarded and the file sent from its start.
struct uploadRun {
  upload Session;                                  // Size and MTime: the file's, set by the caller
  std::function<void(const upload&)> Stored;       // may be empty
  std::string Hash;   // set by Upload: the content hash of the bytes sent, once every byte was read
  bool Over = false;  // set by Upload: the session ended on the server (answered, refused or cancelled)
};

// The most bytes of a JSON answer the client reads, by kind; a longer answer fails the request
// once that much has come, before it takes more memory.
// A feed page of at most 5,000 changes: about 200 bytes each with names of the usual length, and
// still 3 KiB each when every name is 255 characters written as \u escapes.
inline constexpr size_t pageLimit = 16 << 20;
// One folder's listing, which has no pages: room for about 100,000 entries.
inline constexpr size_t listingLimit = 32 << 20;
// The list of sections: room for about 10,000.
inline constexpr size_t rootsLimit = 4 << 20;
// Any other answer: one item, an upload's offset, the usage.
inline constexpr size_t answerLimit = 1 << 20;

// The whole body of an answer of at most limit bytes; a longer one fails as soon as that shows,
// with what in its message.
Result<std::string> readAnswer(net::Body& body, size_t limit, std::string_view what);

// The server client of one session; read-only after construction and safe for concurrent use.
struct API {
  std::string Base;   // scheme://host[:port]
  std::string Token;  // empty for anonymous requests
  std::shared_ptr<net::Client> HTTP;
  // The clock that upload retries wait on; not owned. Null: the real clock.
  base::Clock* Waits = nullptr;

  // GET /api/device: this computer's device record as the server holds it.
  Result<dc::Device> ThisDevice(const Context& ctx) const;
  Error Disconnect(const Context& ctx) const;
  Result<std::vector<Root>> Roots(const Context& ctx) const;
  Result<changesPage> Changes(const Context& ctx, const Root& root, const std::string& cursor) const;
  Result<std::vector<Change>> List(const Context& ctx, const Root& root, const std::string& path) const;
  Result<std::optional<Change>> Mkdir(const Context& ctx, const Root& root, const std::string& path) const;
  Result<std::optional<Change>> Rename(const Context& ctx, const Root& root, const std::string& from,
                                       const std::string& to, const std::string& node) const;
  Error Trash(const Context& ctx, const Root& root, const std::string& path, const std::string& node,
              const std::string& hash) const;
  // No value and no error when the server does not report usage.
  Result<std::optional<dc::Usage>> Usage(const Context& ctx) const;

  // Bytes offset..offset+length-1 of the version `want` (Size, MTime, Hash of the placed entry).
  // The caller reads and closes the stream; ErrOtherVersion when the server has another version.
  Result<std::unique_ptr<net::Body>> Download(const Context& ctx, const Root& root, const std::string& path,
                                              const Change& want, int64_t offset, int64_t length) const;
  // Sends size bytes of file: in one request up to 8 MiB, above that through a resumable session
  // (run.Session). The content is hashed as it is read, in the same pass as it is sent. check runs
  // right before the last bytes go out and fails when the file changed since it was opened.
  Result<std::optional<Change>> Upload(const Context& ctx, const Root& root, const std::string& path,
                                       LocalFile& file, int64_t size, uploadRun& run, const expect& pre,
                                       const std::function<Error()>& check) const;

  // The identifier of an upload session: the same token, query, file stamp and random part give
  // the same one.
  static std::string sessionID(std::string_view token, std::string_view query, const upload& session);

  // --- the steps every request shares ---

  std::string url(std::string_view path, const net::Values& query) const;
  // One request: User-Agent, Authorization when there is a token, Content-Type for a JSON body,
  // then extra.
  Result<net::Response> do_(const Context& ctx, std::string method, std::string_view path,
                            const net::Values& query, const net::Headers& extra,
                            const std::optional<std::string>& body) const;
  // A GET whose 200 answer is JSON of at most limit bytes, within 60 s; another status gives
  // failed, a longer answer an error once limit bytes have come.
  Result<std::string> get(const Context& ctx, std::string_view path, const net::Values& query,
                          size_t limit = answerLimit) const;
  // A POST with preconditions within 120 s, answered through result.
  Result<std::optional<Change>> change(const Context& ctx, std::string_view path, const Root& root,
                                       const expect& pre, const std::string& body) const;
  // 200: the Change; 204: nothing; 412: Conflict; others: failed. Closes the body.
  static Result<std::optional<Change>> result(net::Response resp);
  // The StatusError of an unexpected answer, from at most 64 KiB of its error body.
  static Error failed(net::Response& resp);
};

// Makes the session's HTTP client: 180 s for response headers, 8 idle connections per host, no
// redirects followed.
std::shared_ptr<net::Client> NewHTTP();

// What the user typed, as scheme://host[:port].
Result<std::string> CleanBase(std::string_view typed);

// The query keys of a root.
net::Values sectionQuery(const Root& root);

// Sizes of the upload protocol.
inline constexpr int64_t chunkSize = 8 << 20;
inline constexpr int errorRetries = 4;
inline constexpr int offsetCorrections = 20;

}  // namespace klq::dc
