#include <mutex>
#include <utility>

#include "user/user_interface.h"

namespace q9::user {
namespace {

// Stands in until start-up installs the platform's implementation.
class Unavailable final : public UserInterface {
 public:
  Error CleanupUserSetting(const std::string&) override { return Fail(); }
  Error Create(const UserCtx&, const std::string&) override { return Fail(); }
  Error ForceRename(const std::string&, const std::string&, const std::string&, int) override { return Fail(); }
  Result<std::string> GetDisplayName(const std::string&) override { return Fail(); }
  Result<bool> GetEnabled(const std::string&) override { return Fail(); }
  Result<std::string> GetPrivilege(const std::string&) override { return Fail(); }
  Result<bool> IsExists(const std::string&) override { return Fail(); }
  Result<bool> IsUserInAdminGroup(const std::string&) override { return Fail(); }
  Result<std::vector<std::string>> List() override { return Fail(); }
  Error Logout(const std::string&) override { return Fail(); }
  Error LogoutWithoutCheck(const std::string&) override { return Fail(); }
  Error Modify(const UserCtx&) override { return Fail(); }
  Error Remove(const UserCtx&) override { return Fail(); }
  Error Rename(const std::string&, const std::string&) override { return Fail(); }
  Error SetDisplayName(const std::string&, const std::string&) override { return Fail(); }
  Error SetEnabled(const std::string&, bool) override { return Fail(); }
  Error SetPrivilege(const std::string&, const std::string&) override { return Fail(); }
  // The signature has no room for an error, so an empty list stands for having no accounts to
  // restore.
  [[nodiscard]] std::vector<std::string> TrackedAccounts() const override { return {}; }

 private:
  static Error Fail() { return Error::New("local accounts are not available"); }
};

std::mutex& InstanceMutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, so hold InstanceMutex for as long as it is used.
std::shared_ptr<UserInterface>& InstanceSlot() {
  static std::shared_ptr<UserInterface> slot = std::make_shared<Unavailable>();
  return slot;
}

}  // namespace

// The copy is made before the guard unlocks, and its reference count keeps the object alive
// through a later replacement.
std::shared_ptr<UserInterface> UserInstance() {
  std::lock_guard lock(InstanceMutex());
  return InstanceSlot();
}

void SetUserInstance(std::shared_ptr<UserInterface> instance) {
  if (!instance) instance = std::make_shared<Unavailable>();
  // Declared outside the locked block so that it outlives the guard: a destructor that calls
  // UserInstance() would otherwise block on a mutex its own thread holds.
  std::shared_ptr<UserInterface> previous;
  {
    std::lock_guard lock(InstanceMutex());
    previous = std::exchange(InstanceSlot(), std::move(instance));
  }
  // `previous` is released here, outside the lock.
}

}  // namespace q9::user
