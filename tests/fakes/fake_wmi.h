// An in-memory WMI that answers WQL the way Windows does: only the selected properties come
// back, 64-bit integers as text, a missing namespace fails with 0x8004100E, an unknown class with
// 0x80041010 and an unknown property with 0x80041017.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wmi.h"

namespace q9::fakes {

// Holds rows per namespace and class and answers a small subset of WQL from them. Query logs the
// text, parses it, waits out any block or delay, then applies injected failures, the namespace and
// class checks, the filter and the projection, in that order. Tests set rows and faults from one
// thread while the code under test may be inside Query on another; one mutex guards the state and
// is given up while a query waits or sleeps. Namespaces are compared in a normalised form, class
// and property names exactly as written.
class FakeWmi : public platform::IWmi {
 public:
  static constexpr const char* kDefaultNamespace = "ROOT\\CIMV2";

  // Declares a namespace so that classes can live in it (the default one always exists).
  void AddNamespace(const std::string& ns) {
    std::lock_guard g(mutex_);
    namespaces_.insert(Normal(ns));
  }
  // Sets the rows of a class (each row holds every property of the instance).
  void SetRows(const std::string& cls, std::vector<platform::WmiRow> rows, const std::string& ns = "") {
    std::lock_guard g(mutex_);
    namespaces_.insert(Normal(ns));
    // Replaces earlier rows of the class. An empty vector still makes the class known, so a query
    // returns no rows instead of the unknown class error.
    classes_[{Normal(ns), cls}] = std::move(rows);
  }
  // Removes a namespace with its classes, as on machines without the feature behind it.
  void RemoveNamespace(const std::string& ns) {
    std::lock_guard g(mutex_);
    namespaces_.erase(Normal(ns));
    for (auto it = classes_.begin(); it != classes_.end();) {
      // Erasing from a map invalidates the erased iterator, so the loop goes on from the one that
      // erase returns.
      it = it->first.first == Normal(ns) ? classes_.erase(it) : std::next(it);
    }
  }
  // Makes every query of a class fail with `err`.
  void FailClass(const std::string& cls, Error err) {
    std::lock_guard g(mutex_);
    // Keyed by class alone, so it applies in every namespace and wins over the namespace and class
    // errors.
    failures_[cls] = std::move(err);
  }
  // Holds queries of a class until Release(), or delays them.
  void Block(const std::string& cls) {
    std::lock_guard g(mutex_);
    blocked_.insert(cls);
  }
  void Release() {
    std::lock_guard g(mutex_);
    // Lifts the blocks of all classes, not just one, and wakes every waiting query so that each
    // can check again.
    blocked_.clear();
    released_.notify_all();
  }
  void Delay(const std::string& cls, std::chrono::milliseconds d) {
    std::lock_guard g(mutex_);
    delays_[cls] = d;
  }
  std::vector<std::string> Queries() const {
    std::lock_guard g(mutex_);
    return queries_;
  }
  std::vector<std::string> QueriesIn(const std::string& ns) const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (size_t i = 0; i < queries_.size(); ++i) {
      if (query_namespaces_[i] == Normal(ns)) out.push_back(queries_[i]);
    }
    return out;
  }

  Result<std::vector<platform::WmiRow>> Query(const std::string& wql, const std::string& namespace_path) override {
    std::unique_lock lock(mutex_);
    // Logged before parsing and blocking, so malformed, failing and still blocked queries show up
    // as well. The two vectors grow together, and QueriesIn relies on equal indexes.
    queries_.push_back(wql);
    query_namespaces_.push_back(Normal(namespace_path));
    Parsed q;
    if (!Parse(wql, q)) return platform::WmiException(0x80041017, "Invalid query ");
    // The wait gives up the mutex, so Release and the set-up methods can run while a query is
    // held.
    released_.wait(lock, [&] { return blocked_.count(q.cls) == 0; });
    if (auto d = delays_.find(q.cls); d != delays_.end()) {
      // The delay is copied out before unlocking, because another thread may change the map during
      // the sleep. Failures and rows are looked up afterwards, so changes made during the delay
      // take effect.
      auto wait = d->second;
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
    }
    if (auto f = failures_.find(q.cls); f != failures_.end()) return f->second;
    std::string ns = Normal(namespace_path);
    if (namespaces_.count(ns) == 0 && ns != kDefaultNamespace) {
      return platform::WmiException(platform::kWbemInvalidNamespace, "Invalid namespace ");
    }
    auto it = classes_.find({ns, q.cls});
    if (it == classes_.end()) return platform::WmiException(0x80041010, "Invalid class ");
    std::vector<platform::WmiRow> out;
    for (const platform::WmiRow& row : it->second) {
      // The filter matches string values only; a row whose property holds another type is skipped.
      // A property missing from the row is an error, but it is noticed only when a row is
      // examined, so a class without rows returns an empty result.
      if (!q.where_property.empty()) {
        auto v = row.find(q.where_property);
        if (v == row.end()) return platform::WmiException(0x80041017, "Invalid query ");
        const auto* s = std::get_if<std::string>(&v->second);
        if (s == nullptr || *s != q.where_value) continue;
      }
      platform::WmiRow projected;
      for (const std::string& p : q.properties) {
        auto v = row.find(p);
        if (v == row.end()) return platform::WmiException(0x80041017, "Invalid query ");
        projected[p] = v->second;
      }
      out.push_back(std::move(projected));
    }
    return out;
  }

 private:
  struct Parsed {
    std::vector<std::string> properties;
    std::string cls;
    std::string where_property;
    std::string where_value;
  };

  static std::string Normal(const std::string& ns) {
    std::string s = ns;
    // Strips the local machine prefix of four characters, so "\\.\root\cimv2" and "ROOT\CIMV2"
    // give the same key.
    if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s.empty() ? kDefaultNamespace : s;
  }

  // SELECT a, b FROM Class [WHERE Prop = 'value']
  static bool Parse(const std::string& wql, Parsed& q) {
    if (wql.rfind("SELECT ", 0) != 0) return false;
    size_t from = wql.find(" FROM ");
    if (from == std::string::npos) return false;
    std::string props = wql.substr(7, from - 7);
    size_t p = 0;
    while (p < props.size()) {
      size_t comma = props.find(',', p);
      if (comma == std::string::npos) comma = props.size();
      std::string name = props.substr(p, comma - p);
      // Trims blanks around each name, so "Name, Size" gives "Name" and "Size". A name of blanks
      // alone becomes empty and the query is rejected.
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (name.empty()) return false;
      q.properties.push_back(name);
      p = comma + 1;
    }
    std::string rest = wql.substr(from + 6);
    size_t where = rest.find(" WHERE ");
    // Without a WHERE the position is npos, and substr then takes the whole rest as the class
    // name.
    q.cls = rest.substr(0, where);
    if (where == std::string::npos) return true;
    std::string cond = rest.substr(where + 7);
    size_t eq = cond.find(" = '");
    if (eq == std::string::npos || cond.back() != '\'') return false;
    q.where_property = cond.substr(0, eq);
    // Cuts out the text between the quotes. For "Id = 'C:'" eq is 2 and the length 9, so it takes
    // 2 characters from position 6, giving "C:".
    std::string lit = cond.substr(eq + 4, cond.size() - eq - 5);
    for (size_t i = 0; i < lit.size(); ++i) {
      // A backslash is dropped and the character after it is kept as it is, so a doubled backslash
      // becomes one and an escaped quote becomes a plain quote.
      if (lit[i] == '\\' && i + 1 < lit.size()) ++i;
      q.where_value += lit[i];
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> namespaces_;
  std::map<std::pair<std::string, std::string>, std::vector<platform::WmiRow>> classes_;
  std::map<std::string, Error> failures_;
  std::set<std::string> blocked_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> queries_;
  std::vector<std::string> query_namespaces_;
};

}  // namespace q9::fakes
