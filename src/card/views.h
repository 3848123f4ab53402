// The views of the sign-in, sign-out and about cards, built from plain values. Texts are catalog
// keys looked up when the view is built; actions are the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "card/card.h"

namespace klq::card {

// Puts a sign-in event (what: "go", "again", "cancel"; the server address it carries) into the
// sign-in flow's queue without waiting.
using sendFn = std::function<void(const std::string& what, const std::string& base)>;

// An address as a card shows it: without a leading "https://" ("http://" stays, so it shows).
std::string shownAddress(std::string_view address);

// Asks for the server address, or, for a known account (login not empty), offers to sign in again
// with the stored address. problem, when not empty, is shown as a warning.
view askView(const std::string& address, const std::string& login, const std::string& problem, sendFn send);
// Progress of an attempt: title and text are catalog keys; with browser, a button opens the
// server's page again. Esc cancels.
view waitView(std::string_view title, std::string_view text, const std::string& address, sendFn send, bool browser);
// After a sign-in. openFolder and close are the buttons' actions (the caller closes the card).
view welcomeView(const std::string& login, const std::string& base, std::function<void()> openFolder,
                 std::function<void()> close);

// The sign-out question. warning, when not empty, is shown above the buttons (leaveWarning).
view leaveView(const std::string& login, const std::string& base, const std::string& warning,
               std::function<void()> signOut, std::function<void()> cancel);
// The warning of the sign-out question: with a connected folder of a signed-in account, the count
// of files the server does not have (none when 0); otherwise the general one about unsent changes.
std::string leaveWarning(bool connected, int unsent);
// While signing out: no buttons, and Esc does nothing, so it stays until the work is done.
view leavingView();

// The about box. base and login are shown only when login is not empty.
view aboutView(const std::string& version, const std::string& system, const std::string& base,
               const std::string& login, std::function<void()> close);

// --- setup ---

// The setup card: title and button say install or update; warning, when not empty, tells why the
// last attempt failed. site opens the maker's web address.
view setupView(const std::string& title, const std::string& button, const std::string& version,
               const std::string& warning, std::function<void()> install, std::function<void()> cancel,
               std::function<void()> language, std::function<void()> site);
// The language link's text: "Язык / Language: <the current language's name>".
std::string languageLink();
// While setup works: title is a catalog key, text is shown as it stands; Esc does nothing.
view busyView(std::string_view title, const std::string& text);
// After a successful installation.
view installedView(const std::string& version, std::function<void()> start);
// The uninstall question; account and server rows only when login is not empty.
view removeView(const std::string& base, const std::string& login, std::function<void()> remove,
                std::function<void()> cancel);
// The uninstall's result: problem, when not empty, is the error's text; with folder kept (unsent
// files are left in it) it offers to open it.
view removedView(bool folderKept, const std::string& problem, std::function<void()> openFolder,
                 std::function<void()> close);

}  // namespace klq::card
