// Card windows (Windows only). Every card window, its child controls, fonts and brushes belong to
// one thread, the window thread; other threads reach them only through the operations below,
// which queue their work for it.
//
// The window thread is the thread whose message loop runs the wake window. That window's
// procedure calls runLeftWork() when it receives kRunLeftWork, and the loop gives every message to
// forCard() before translating and dispatching it:
//
//   setWakeWindow(trayWindow);          // or makeWakeWindow() in a program without a tray
//   while (GetMessageW(&msg, nullptr, 0, 0) > 0)
//     if (!forCard(&msg)) { TranslateMessage(&msg); DispatchMessageW(&msg); }
//
// Work queued before the wake window exists waits and runs with the first work queued after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "card/card.h"
#include "card/palette.h"

struct HWND__;
struct HFONT__;
struct HBRUSH__;
struct HDC__;
struct tagMSG;
struct tagDRAWITEMSTRUCT;

namespace klq::card {

// --- the window thread ---

// WM_APP + 3: the wake window runs the queued card work.
inline constexpr unsigned kRunLeftWork = 0x8003;
// The window that receives kRunLeftWork; set on the window thread once it exists.
void setWakeWindow(HWND__* w);
// Queues an action for the window thread and wakes it. Any thread.
void onWindowThread(std::function<void()> action);
// Runs the queued actions one at a time, in order. The wake window calls it on kRunLeftWork.
void runLeftWork();
// Gives a message of the window thread's loop to the dialog keyboard handling of every card (Tab,
// Enter, Esc); true when a card took it.
bool forCard(tagMSG* msg);
// A hidden window that runs queued card work on kRunLeftWork, and becomes the wake window: for a
// program without a tray window. Call it on the thread that then runs the loop.
base::Result<HWND__*> makeWakeWindow();

// Whether Windows wants applications in the dark theme ("AppsUseLightTheme" is 0).
bool darkApps();

// --- cards ---

class card : public std::enable_shared_from_this<card> {
 public:
  card(std::string key, std::string title, std::function<void()> closed);
  ~card();
  card(const card&) = delete;
  card& operator=(const card&) = delete;

  // Any thread; each queues its work and returns at once. Once the window is gone they do nothing.
  // Replaces the view.
  void show(view v);
  // Sets the caption.
  void retitle(std::string title);
  // Restores the window and brings it to the front.
  void raise();
  // Destroys the window.
  void close();

  const std::string key;  // at most one open card per key

 private:
  friend struct cardSeam;  // tests reach the window's internals through this one declared seam
  friend std::pair<std::shared_ptr<card>, bool> openCard(std::string, std::string, view, std::function<void()>);
  friend intptr_t cardProc(HWND__*, unsigned, uintptr_t, intptr_t);
  friend bool forCard(tagMSG*);

  // The window thread's operations.
  void create(view v);
  void fill(view v);
  void refresh();
  void layout();
  int32_t measure(HDC__* dc, partKind kind, const std::string& text, int32_t width);
  void focusFirst();
  std::string fieldText();
  void press(int index);
  void gone();
  std::pair<intptr_t, bool> message(unsigned msg, uintptr_t wParam, intptr_t lParam);
  HFONT__* font(partKind kind);
  void paint();
  void draw(HDC__* dc, const rect& area, HWND__* focused);
  void paintButton(const tagDRAWITEMSTRUCT& item);
  void heat(HWND__* button);
  int32_t px(int32_t length) const { return ::klq::card::px(length, dpi); }
  int currentDpi() const;
  void dropFonts();

  std::string title;
  std::function<void()> closed;
  HWND__* win = nullptr;
  view v;
  int dpi = 96;
  palette pal = kLight;
  std::map<int, HFONT__*> fonts;
  HBRUSH__* brush = nullptr;   // the field colour
  HBRUSH__* ground = nullptr;  // the background colour
  HWND__* hot = nullptr;       // the button under the mouse pointer
  bool placedOnce = false;
  bool dead = false;

  // Tests lay cards out for this DPI instead of the window's; 0: the window's.
  static inline std::atomic<int> forcedDpi{0};
};

// Opens the card of this key, or, when one is open, brings it to the front and returns it with
// created false (the given view and closed are then not used). The window does not exist yet when
// this returns. closed runs on a thread of its own once the window is gone.
std::pair<std::shared_ptr<card>, bool> openCard(std::string key, std::string title, view v,
                                                std::function<void()> closed);
// The open card of this key, or none.
std::shared_ptr<card> findCard(std::string_view key);

}  // namespace klq::card
