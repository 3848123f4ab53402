// The browser sign-in. The client never sees the password: it opens the server's connect page in
// the user's browser, the user signs in there and confirms, and the server sends the browser back
// to a small HTTP server of ours on 127.0.0.1 with a one-time code. The code and a verifier whose
// S256 challenge went out at the start are exchanged for this device's bearer token.
//
//   auto got = dc::Connect(ctx, dc::NewHTTP(), base, computer, system, openInBrowser);
//
// Before Connect, the sign-in window probes the typed address with reach().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "net/server.h"

namespace klq::dc {

using base::Context;
using base::Error;
using base::Result;

// The outcome of a sign-in.
struct Connected {
  std::string Base;   // the server, as CleanBase gives it
  std::string Token;  // the bearer token for this device
  std::string Login;  // the account the server reports
};

// Opens a URL in the user's browser.
using opener = std::function<Error(const std::string& url)>;

// One sign-in from start to end. base: the server, or "" to let the user type it on our start
// page; name and os: how the server shows this computer. Ends with the first outcome: a token,
// ErrSignInCancelled when the user refused in the browser, another failure of the token request,
// or ctx's error. A token that arrives after ctx has ended is given back to the server.
Result<Connected> Connect(const Context& ctx, std::shared_ptr<net::Client> client, const std::string& base,
                          const std::string& name, const std::string& os, const opener& open);

// The server answered the token request without a token.
extern const Error ErrNoToken;

// --- the pieces, for tests ---

// 32 random bytes in the unpadded URL-safe Base64 alphabet (43 characters). Ends the process when
// the system's random source fails.
std::string secret();
// The S256 challenge of a verifier: SHA-256 of its text, unpadded URL-safe Base64.
std::string challengeOf(std::string_view verifier);
// The server's connect page for this attempt: base + "/?" and the query sorted by key.
std::string connectURL(std::string_view base, std::string_view challenge, std::string_view name, std::string_view os,
                       uint16_t port, std::string_view state);
// Equal lengths and equal bytes, in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);
// Serves only requests whose Host is exactly 127.0.0.1:port (another page in the browser cannot
// reach us by a name that resolves here); others get 403. Passing requests get headers that keep
// the pages out of caches, referrers and frames.
net::Handler onlyLocal(uint16_t port, net::Handler h);
// One page of the sign-in template in the current language. title and text are catalog keys; an
// error's text is passed already translated.
void page(net::ResponseWriter& w, int status, std::string_view title, std::string_view text, bool form);

// --- the probe before Connect ---

// The address answers, but not as a KL&Q server does (an unexpected status, a redirect).
extern const Error ErrNotKLQ;
// The address does not answer as an HTTP server (no connection, no such name, a certificate or
// time-out, a body that is not a device record).
extern const Error ErrNoAnswer;

// Whether address is a KL&Q server: GET /api/device without a token, within 20 s. ErrNotKLQ or
// ErrNoAnswer when not; the cause goes to the log.
Error reach(const Context& ctx, std::shared_ptr<net::Client> client, const std::string& address);

// The text the sign-in window shows for a failed attempt. The probe's errors are shown as they are;
// others get a text that says what happened (cancelled, too late, not a KL&Q server, or the
// error).
std::string problemText(const Error& err);

// The text with its first character (a whole character, not a byte) in upper case.
std::string upperFirst(std::string_view text);

}  // namespace klq::dc
