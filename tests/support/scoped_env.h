// Sets an environment variable for the life of the object and restores what was there before.
// Portable: _putenv_s on Windows (which keeps the C runtime's copy and the process's in step),
// setenv elsewhere.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace q9::testing {

inline void SetEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable on Windows; nothing in the tests needs an empty one.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    SetEnvVar(name_, value);
  }
  ~ScopedEnv() { SetEnvVar(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace q9::testing
