// Stand-in for the server client until it lands: only what the engine calls.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskclient/records.h"

namespace klq::net {
// A body being received (the HTTP seam's stream).
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};
}  // namespace klq::net

namespace klq::dc {

struct StatusError : base::ErrorValue {
  int Code = 0;
  std::string Text;
  bool Reset = false;
  StatusError(int code, std::string text = {}, bool reset = false)
      : Code(code), Text(std::move(text)), Reset(reset) {}
  std::string Message() const override;
};

class API {
 public:
  virtual ~API() = default;
  struct page {
    std::vector<Change> changes;
    std::string cursor;
    bool more = false;
  };
  virtual Result<std::vector<Root>> Roots(const base::Context& ctx) = 0;
  virtual Result<page> Changes(const base::Context& ctx, const Root& root, const std::string& cursor) = 0;
  virtual Result<std::vector<Change>> List(const base::Context& ctx, const Root& root, const std::string& path) = 0;
  virtual Result<std::unique_ptr<net::Body>> Download(const base::Context& ctx, const Root& root,
                                                      const std::string& path, const Change& want,
                                                      int64_t offset, int64_t length) = 0;
};

}  // namespace klq::dc
