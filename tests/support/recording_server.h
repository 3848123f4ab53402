// A small HTTP/1.1 server inside the test process, on 127.0.0.1 with a system-chosen port. It
// records every request as it came over the wire (method, target, headers in order, body) and
// answers as the test scripts: queued answers first, then the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klq::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, names as sent
  std::string body;    // chunked bodies are decoded

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // Header names in wire order.
  std::vector<std::string> names() const;
  // The path without the query.
  std::string path() const;
  // The query string after '?', as sent.
  std::string query() const;
  // The value of one query key, decoded; nullopt when missing.
  std::optional<std::string> param(std::string_view key) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce this Content-Length but send only `body`, then close the connection.
  int64_t claimLength = -1;
  // Close the connection without answering.
  bool drop = false;
  // Never answer; the connection stays open until the server stops.
  bool hang = false;

  static ScriptedResponse JSON(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  // Answers every request that finds no queued answer; by default 500 with an empty body.
  void handle(Handler h);
  // Answers the next request.
  void queue(ScriptedResponse r);
  std::vector<RecordedRequest> requests() const;
  void clear();

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

}  // namespace klq::testing
