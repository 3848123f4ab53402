// Internal pieces shared by the route files.
#pragma once

#include <string>

#include "net/server.h"
#include "server/core.h"

namespace klq::server {

void ReplyJson(net::ResponseWriter& w, int status, const Json& body);
// An ApiError as its status and body; anything else as 500.
void ReplyError(net::ResponseWriter& w, const base::Error& err);
std::string Dump(const Json& j);

// The connect page and its forms.
void AddSignin(net::Server& srv, Core& core);

}  // namespace klq::server
