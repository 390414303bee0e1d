/*
 * Renders the same user rows in two ways: as an aligned text table for people and as a JSON array
 * for programs. The table cleans its server-given texts through Printable, while the JSON carries
 * them as stored.
 */
#include "cli/users_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "cli/printable.h"
#include "cli/time_text.h"

namespace q9::cli {

void PrintUsersTable(const std::vector<UserRow>& rows, std::ostream& out) {
  struct Shown {
    std::string name;
    std::string id;
    std::string privilege;
  };
  std::vector<Shown> shown;
  shown.reserve(rows.size());
  // The widths start at the lengths of the headings "NAME" and "ID", so an empty list still lines
  // up.
  size_t name_width = 4;
  size_t id_width = 2;
  for (const UserRow& row : rows) {
    // Widths must be measured on the printable form, as that is what gets padded. `shown` keeps
    // the order of `rows`, so one index serves both.
    shown.push_back({Printable(row.user.name), Printable(row.user.id), Printable(row.user.privilege)});
    name_width = std::max(name_width, shown.back().name.size());
    id_width = std::max(id_width, shown.back().id.size());
  }
  out << fmt::format("{:<{}}  {:<{}}  {:<7}  {:<13}  {}\n", "NAME", name_width, "ID", id_width, "ENABLED",
                     "PRIVILEGE", "LAST SIGN-IN");
  for (size_t i = 0; i < rows.size(); ++i) {
    // An absent time prints "unknown", while a stored 0 prints "never".
    const std::optional<int64_t>& at = rows[i].last_sign_in;
    out << fmt::format("{:<{}}  {:<{}}  {:<7}  {:<13}  {}\n", shown[i].name, name_width, shown[i].id, id_width,
                       rows[i].user.enabled ? "yes" : "no", shown[i].privilege, at ? LocalTimeText(*at) : "unknown");
  }
  out << fmt::format("{} stored user{}\n", rows.size(), rows.size() == 1 ? "" : "s");
}

json::Value UsersJson(const std::vector<UserRow>& rows) {
  json::Value list = json::Value::array();
  for (const UserRow& row : rows) {
    const db::StoredUserView& u = row.user;
    json::Value entry = {{"name", u.name}, {"id", u.id}, {"enabled", u.enabled}, {"privilege", u.privilege}};
    // The key is present even without a time, as null.
    entry["last_sign_in"] = row.last_sign_in ? json::Value(*row.last_sign_in) : json::Value(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace q9::cli
