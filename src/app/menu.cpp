#include "app/menu.h"

#include "app/app.h"
#include "app/folder.h"
#include "app/status.h"
#include "host/system.h"
#include "app/unsent.h"
#include "tr/tr.h"

namespace klq::app {

std::string menuText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::vector<menuItem> menu(app& a) {
  const config c = a.cfg();
  const bool in = !c.token.empty();
  std::vector<menuItem> m;
  m.push_back({.text = status().line(), .disabled = true});
  if (in) m.push_back({.text = c.Login + " — " + c.Base, .disabled = true});
  m.push_back({});
  if (in) {
    m.push_back({.text = tr::T("Открыть папку KL&Q"), .run = [&a] { a.open(); }});
    m.push_back({.text = tr::T("Открыть в браузере"), .run = [&a, base = c.Base] { (void)a.desk.openWith(base); }});
    m.push_back({.text = tr::T("Проверить изменения"), .run = [] { nudge(); }});
    if (auto f = currentFolder()) {
      if (size_t n = f->unsent().size(); n > 0)
        m.push_back({.text = tr::F("Не отправлено на сервер: %d…", n),
                     .run = [&a, f] { showUnsent(*f, a.data, a.desk); }});
      if (int n = f->kept(); n > 0)
        m.push_back({.text = tr::F("Отправить оставленные на компьютере: %d", n), .run = [f] {
                       f->sendKept();
                       nudge();
                     }});
    }
  } else {
    m.push_back({.text = tr::T("Войти…"), .run = [&a] { a.command("connect"); }});
  }
  m.push_back({});
  const bool autostart = a.flows.autostart();
  m.push_back({.text = tr::T("Запускать при входе в Windows"), .checked = autostart, .run = [&a, autostart] {
                 if (base::Error err = a.flows.setAutostart(!autostart)) a.desk.say(err.Message());
               }});
  m.push_back({.text = langItemText(), .sub = langMenu(a.data, nullptr)});
  m.push_back({.text = tr::T("Показать журнал"), .run = [&a] { (void)a.desk.openWith(host::joinPath(a.data, "client.log")); }});
  if (!c.Login.empty()) m.push_back({.text = tr::T("Выйти из учётной записи…"), .run = [&a] { a.flows.askLeave(a); }});
  m.push_back({});
  m.push_back({.text = tr::T("О программе"), .run = [&a] { a.flows.about(a); }});
  m.push_back({.text = tr::T("Закрыть программу"), .run = [&a] { a.desk.quit(); }});
  return m;
}

}  // namespace klq::app
