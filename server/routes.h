// Internal pieces shared by the route files.
#pragma once

#include <functional>
#include <string>

#include "net/server.h"
#include "server/core.h"

namespace klq::server {

void ReplyJson(net::ResponseWriter& w, int status, const Json& body);
// An ApiError as its status and body; anything else as 500.
void ReplyError(net::ResponseWriter& w, const base::Error& err);
std::string Dump(const Json& j);

// What every route goes through: the client's address as the throttle and the log know it (host
// without port; behind a trusted proxy the one it forwarded), and the access log around a handler.
struct Front {
  std::function<std::string(const net::ServerRequest&)> client;
  std::function<net::Handler(net::Handler)> logged;
};

// The connect page and its forms.
void AddSignin(net::Server& srv, Core& core, const Front& front);

}  // namespace klq::server
