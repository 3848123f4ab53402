// The flows over the real card windows under wine: an open card is found by its key and raised
// instead of opened twice, and what the flows close goes.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app.h"
#include "app/fixture.h"
#include "app/flows.h"
#include "card/window.h"
#include "card/shots_win.h"
#include "tr/tr.h"

namespace klq::app {
namespace {

using namespace std::chrono_literals;

using card::testing::windowThread;

// Polls until the top-level window of this caption exists (or not), for at most 30 s.
bool window(const wchar_t* caption, bool there) {
  for (int i = 0; i < 3000; i++) {
    if ((FindWindowW(nullptr, caption) != nullptr) == there) return true;
    Sleep(10);
  }
  return false;
}

TEST(FlowWindows, CardsByKeyOpenRaiseAndClose) {
  ASSERT_TRUE(tr::Set("en"));
  windowThread wt;
  ASSERT_TRUE(wt.ok());
  test::scratch s;
  test::fakeDesk desk;
  auto cards = windowCards();
  auto autostart = noAutostart();
  auto flows = cardFlows({.cards = *cards, .autostart = *autostart, .wipe = [](app&) {}});
  app a("C:\\KL&Q", s.path("state.json"), s.path(), desk, *flows);
  a.useConfig({.Base = "https://files.example", .Login = "anna"});

  flows->about(a);
  ASSERT_TRUE(window(L"About", true));
  flows->about(a);  // raised, not opened again
  HWND first = FindWindowW(nullptr, L"About");
  Sleep(100);
  EXPECT_EQ(FindWindowExW(nullptr, first, nullptr, L"About"), nullptr) << "a second about box";
  ASSERT_TRUE(cards->find("about"));
  cards->find("about")->close();
  ASSERT_TRUE(window(L"About", false));
  for (int i = 0; i < 3000 && cards->find("about"); i++) Sleep(10);
  EXPECT_FALSE(cards->find("about"));

  flows->askLeave(a);
  ASSERT_TRUE(window(L"KL&Q", true));
  flows->signedOut();  // the end of a sign-out closes the question
  ASSERT_TRUE(window(L"KL&Q", false));
  tr::Set("ru");
}

}  // namespace
}  // namespace klq::app
