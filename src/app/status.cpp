#include "app/status.h"

#include "app/folder.h"
#include "base/format.h"
#include "tr/tr.h"

namespace klq::app {

namespace {
std::mutex folderMu;
std::shared_ptr<Folder> folderNow;
}  // namespace

std::shared_ptr<Folder> currentFolder() {
  std::lock_guard lk(folderMu);
  return folderNow;
}
void setCurrentFolder(std::shared_ptr<Folder> f) {
  std::lock_guard lk(folderMu);
  folderNow = std::move(f);
}

statusLine& status() {
  static statusLine s;
  return s;
}

void statusLine::setValues(std::string key, std::vector<statusValue> values) {
  {
    std::lock_guard lk(mu_);
    key_ = std::move(key);
    values_ = std::move(values);
  }
  changed();
}

void statusLine::notify(std::string text) {
  {
    std::lock_guard lk(mu_);
    notice_ = std::move(text);
  }
  changed();
}

void statusLine::changed() {
  std::function<void()> post;
  {
    std::lock_guard lk(mu_);
    post = post_;
  }
  if (post) post();
}

void statusLine::setWindow(std::function<void()> post) {
  std::lock_guard lk(mu_);
  post_ = std::move(post);
}

std::string statusLine::take() {
  std::lock_guard lk(mu_);
  return std::exchange(notice_, {});
}

std::string statusLine::key() {
  std::lock_guard lk(mu_);
  return key_;
}

std::string statusLine::line() {
  std::string key;
  std::vector<statusValue> values;
  {
    std::lock_guard lk(mu_);
    key = key_;
    values = values_;
  }
  // The folder locks itself: it is read without mu_.
  if (auto f = currentFolder()) {
    if (int n = f->keeping(); n > 0 && f->connected()) return tr::F("Загружается для работы без сети: %d", n);
    if (f->connected()) {
      std::string sending = f->sending();
      if (!sending.empty()) {
        while (!sending.empty() && sending.back() == '/') sending.pop_back();
        std::string name = sending.substr(sending.rfind('/') + 1);
        return tr::F("Отправляется: %s", name.empty() ? std::string("/") : name);
      }
      if (key == "Всё обновлено")
        if (size_t n = f->unsent().size(); n > 0) return tr::F("Не отправлено на сервер: %d", n);
    }
  }
  std::vector<base::FmtArg> args;
  args.reserve(values.size());
  for (const auto& v : values)
    std::visit([&](const auto& x) { args.emplace_back(x); }, v);
  return tr::FArgs(key, args);
}

}  // namespace klq::app
