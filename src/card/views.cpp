#include "card/views.h"

#include "tr/tr.h"

namespace klq::card {

using tr::T;

std::string shownAddress(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  return std::string(address);
}

namespace {

part row(std::string_view label, const std::string& value, int gap) {
  return {.kind = partKind::row, .text = T(label), .value = value, .gap = gap};
}

part paragraph(partKind kind, std::string text, int gap) { return {.kind = kind, .text = std::move(text), .gap = gap}; }

part press(partKind kind, std::string_view caption, int gap, action run) {
  return {.kind = kind, .text = T(caption), .gap = gap, .run = std::move(run)};
}

}  // namespace

view askView(const std::string& address, const std::string& login, const std::string& problem, sendFn send) {
  const bool known = !login.empty();
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T(known ? "Войдите ещё раз" : "Вход в KL&Q"), 16));
  v.parts.push_back(paragraph(partKind::text,
                              T(known ? "Сменился пароль или компьютер долго не был на связи. Скачанные файлы "
                                        "остались на месте."
                                      : "Файлы с сервера появятся в Проводнике."),
                              8));
  if (known) {
    v.parts.push_back(row("Сервер", shownAddress(address), 20));
    v.parts.push_back(row("Учётная запись", login, 0));
  } else {
    v.parts.push_back(paragraph(partKind::label, T("Адрес сервера"), 24));
    v.parts.push_back({.kind = partKind::field, .value = shownAddress(address), .gap = 6});
  }
  if (!problem.empty()) v.parts.push_back(paragraph(partKind::warning, problem, 12));
  v.parts.push_back(press(partKind::accent, "Войти через браузер", 18, [send, known, address](const std::string& typed) {
    send("go", known ? address : typed);
  }));
  v.parts.push_back(paragraph(
      partKind::note, T("Пароль вводится только на странице вашего сервера. Программа его не видит и не хранит."), 14));
  return v;
}

view waitView(std::string_view title, std::string_view text, const std::string& address, sendFn send, bool browser) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T(title), 16));
  v.parts.push_back(paragraph(partKind::text, T(text), 8));
  v.parts.push_back(row("Сервер", shownAddress(address), 20));
  if (browser)
    v.parts.push_back(press(partKind::accent, "Открыть страницу ещё раз", 18,
                            [send, address](const std::string&) { send("again", address); }));
  v.parts.push_back(
      press(partKind::plain, "Отмена", browser ? 10 : 18, [send](const std::string&) { send("cancel", ""); }));
  v.escape = [send] { send("cancel", ""); };
  return v;
}

view welcomeView(const std::string& login, const std::string& base, std::function<void()> openFolder,
                 std::function<void()> close) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T("Компьютер подключён"), 16));
  v.parts.push_back(paragraph(
      partKind::text, T("Файлы — в папке KL&Q в Проводнике. Значок программы находится возле часов."), 8));
  v.parts.push_back(row("Учётная запись", login, 20));
  v.parts.push_back(row("Сервер", shownAddress(base), 0));
  v.parts.push_back(press(partKind::accent, "Открыть папку KL&Q", 18, [openFolder](const std::string&) { openFolder(); }));
  v.parts.push_back(press(partKind::plain, "Закрыть", 10, [close](const std::string&) { close(); }));
  return v;
}

view leaveView(const std::string& login, const std::string& base, const std::string& warning,
               std::function<void()> signOut, std::function<void()> cancel) {
  view v;
  v.parts.push_back(paragraph(partKind::title, T("Выйти из учётной записи?"), 0));
  v.parts.push_back(paragraph(
      partKind::text, T("Скачанные копии файлов удалятся с этого компьютера. На сервере всё останется."), 10));
  v.parts.push_back(row("Учётная запись", login, 18));
  v.parts.push_back(row("Сервер", shownAddress(base), 0));
  if (!warning.empty()) v.parts.push_back(paragraph(partKind::warning, warning, 12));
  v.parts.push_back(press(partKind::danger, "Выйти", 20, [signOut](const std::string&) { signOut(); }));
  v.parts.push_back(press(partKind::plain, "Отмена", 10, [cancel](const std::string&) { cancel(); }));
  return v;
}

std::string leaveWarning(bool connected, int unsent) {
  if (!connected) return T("Изменения, которые ещё не отправлены на сервер, останутся в папке KL&Q.");
  if (unsent == 0) return "";
  return tr::F("Файлы, которых нет на сервере (%d), останутся в папке KL&Q.", unsent);
}

view leavingView() {
  view v;
  v.parts.push_back(paragraph(partKind::title, T("Выхожу…"), 0));
  v.parts.push_back(paragraph(
      partKind::text, T("Отправляю последние изменения и удаляю скачанные копии. Окно закроется само."), 10));
  v.escape = [] {};
  return v;
}

view aboutView(const std::string& version, const std::string& system, const std::string& base,
               const std::string& login, std::function<void()> close) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, "KL&Q", 16));
  v.parts.push_back(paragraph(partKind::text, T("Клиент для Windows"), 4));
  v.parts.push_back(row("Версия", version, 20));
  v.parts.push_back(row("Система", system, 0));
  if (!login.empty()) {
    v.parts.push_back(row("Сервер", shownAddress(base), 0));
    v.parts.push_back(row("Учётная запись", login, 0));
  }
  v.parts.push_back(press(partKind::accent, "Закрыть", 20, [close](const std::string&) { close(); }));
  return v;
}

namespace {
action run(std::function<void()> f) {
  return [f = std::move(f)](const std::string&) {
    if (f) f();
  };
}
}  // namespace

std::string languageLink() {
  std::string t = T("Язык");
  if (t != "Language") t += " / Language";
  return t + ": " + tr::Current().Name;
}

view setupView(const std::string& title, const std::string& button, const std::string& version,
               const std::string& warning, std::function<void()> install, std::function<void()> cancel,
               std::function<void()> language, std::function<void()> site) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, title, 16));
  v.parts.push_back(paragraph(partKind::text, T("Файлы с сервера появятся в Проводнике."), 8));
  v.parts.push_back(row("Версия", version, 20));
  if (!warning.empty()) v.parts.push_back(paragraph(partKind::warning, warning, 12));
  v.parts.push_back({.kind = partKind::accent, .text = button, .gap = 18, .run = run(std::move(install))});
  v.parts.push_back(press(partKind::plain, "Отмена", 10, run(std::move(cancel))));
  v.parts.push_back(
      paragraph(partKind::note, T("Программа ставится только для вас, права администратора не нужны."), 14));
  v.parts.push_back({.kind = partKind::link, .text = languageLink(), .gap = 10, .run = run(std::move(language))});
  v.parts.push_back(press(partKind::link, "Разработано в Brevant LAB", 0, run(std::move(site))));
  return v;
}

view busyView(std::string_view title, const std::string& text) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T(title), 16));
  v.parts.push_back(paragraph(partKind::text, text, 8));
  v.escape = [] {};
  return v;
}

view installedView(const std::string& version, std::function<void()> start) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T("Готово"), 16));
  v.parts.push_back(
      paragraph(partKind::text, T("Значок KL&Q находится возле часов, а файлы — в Проводнике."), 8));
  v.parts.push_back(row("Версия", version, 20));
  v.parts.push_back(press(partKind::accent, "Запустить KL&Q", 18, run(std::move(start))));
  return v;
}

view removeView(const std::string& base, const std::string& login, std::function<void()> remove,
                std::function<void()> cancel) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T("Удалить KL&Q?"), 16));
  v.parts.push_back(paragraph(
      partKind::text, T("Скачанные копии файлов удалятся с этого компьютера. На сервере всё останется."), 8));
  if (!login.empty()) {
    v.parts.push_back(row("Учётная запись", login, 20));
    v.parts.push_back(row("Сервер", shownAddress(base), 0));
  }
  v.parts.push_back(press(partKind::danger, "Удалить", 20, run(std::move(remove))));
  v.parts.push_back(press(partKind::plain, "Отмена", 10, run(std::move(cancel))));
  return v;
}

view removedView(bool folderKept, const std::string& problem, std::function<void()> openFolder,
                 std::function<void()> close) {
  view v;
  v.parts.push_back({.kind = partKind::picture});
  v.parts.push_back(paragraph(partKind::title, T("KL&Q удалён"), 16));
  if (!problem.empty())
    v.parts.push_back(paragraph(partKind::warning, tr::F("Не удалось удалить: %v", problem), 12));
  else if (folderKept)
    v.parts.push_back(
        paragraph(partKind::text, T("Файлы, которые не удалось отправить, остались в папке KL&Q."), 8));
  else
    v.parts.push_back(paragraph(partKind::text, T("На сервере всё осталось."), 8));
  if (folderKept) {
    v.parts.push_back(press(partKind::accent, "Открыть папку KL&Q", 18, run(std::move(openFolder))));
    v.parts.push_back(press(partKind::plain, "Закрыть", 10, run(close)));
  } else {
    v.parts.push_back(press(partKind::accent, "Закрыть", 18, run(std::move(close))));
  }
  return v;
}

}  // namespace klq::card
