/*
 * Checks the reading of registry strings, the machine GUID and environment variables against
 * values the tests write through the Win32 API directly. The fixture creates a key under a random
 * name, writes through its own raw handle, and each test then opens the same key by path through
 * RegistryKey, so writing and reading share no code. Creating a key below HKLM takes
 * administrative rights.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <regex>

namespace q9::platform {
namespace {

// A key of its own below HKLM\SOFTWARE in the 64-bit view, deleted with its values afterwards.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // A random suffix keeps parallel runs, and keys left behind by an aborted one, out of each
    // other's way.
    name_ = L"Q9RegistryTest" + std::to_wstring(seed());
    // Copying wide characters one by one into a narrow string is right only because the name is
    // pure ASCII.
    path_ = "SOFTWARE\\" + std::string(name_.begin(), name_.end());
    HKEY key = nullptr;
    // The handle may set values but not read them. The 64-bit view has to be named here and again
    // on deletion, or a 32-bit build would be redirected to another key.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + name_).c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    key_ = key;
  }
  // GoogleTest runs this even when SetUp failed, hence the check for a key that was never opened.
  void TearDown() override {
    if (key_ != nullptr) ::RegCloseKey(key_);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + name_).c_str(), KEY_WOW64_64KEY, 0);
  }
  // The size is in bytes and includes the terminator: the five UTF-16 units of the first test's
  // value are stored as 12 bytes. A reader has to strip the terminator again.
  void SetString(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) const {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  std::wstring name_;
  std::string path_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryFixture, AStringValueIsReadAsUtf8) {
  SetString(L"CustomUUIDPrefix", L"Q9-\u00e9\u5c71");
  Result<RegistryKey> key = RegistryKey::OpenLocalMachine(path_);
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<std::string> value = key->GetStringValue("CustomUUIDPrefix");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, "Q9-\xC3\xA9\xE5\xB1\xB1");
}

TEST_F(RegistryFixture, AnExpandableStringIsReadAsStored) {
  // The agent expands the references itself, once, as for a REG_SZ value.
  SetString(L"CustomUUIDPrefix", L"%SystemRoot%-Q9", REG_EXPAND_SZ);
  Result<RegistryKey> key = RegistryKey::OpenLocalMachine(path_);
  ASSERT_TRUE(key.ok()) << key.error().message();
  Result<std::string> value = key->GetStringValue("CustomUUIDPrefix");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, "%SystemRoot%-Q9");
}

TEST_F(RegistryFixture, AnEmptyStringValueIsEmpty) {
  // Stored as a lone terminator of two bytes. It must read as an empty text, distinct from a
  // missing value.
  SetString(L"Empty", L"");
  Result<RegistryKey> key = RegistryKey::OpenLocalMachine(path_);
  ASSERT_TRUE(key.ok());
  Result<std::string> value = key->GetStringValue("Empty");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, "");
}

TEST_F(RegistryFixture, MissingKeysAndValuesAreTheNotExistSentinel) {
  Result<RegistryKey> missing = RegistryKey::OpenLocalMachine(path_ + "\\Missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrRegistryNotExist)) << missing.error().message();
  Result<RegistryKey> key = RegistryKey::OpenLocalMachine(path_);
  ASSERT_TRUE(key.ok());
  Result<std::string> value = key->GetStringValue("Missing");
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(Is(value.error(), ErrRegistryNotExist)) << value.error().message();
}

TEST_F(RegistryFixture, AValueOfAnotherTypeIsNotTakenForText) {
  // On little-endian Windows these four bytes would also pass for a one-character string with its
  // terminator, so only the value's type tells them apart.
  DWORD number = 7;
  ASSERT_EQ(::RegSetValueExW(key_, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  Result<RegistryKey> key = RegistryKey::OpenLocalMachine(path_);
  ASSERT_TRUE(key.ok());
  Result<std::string> value = key->GetStringValue("Number");
  ASSERT_FALSE(value.ok());
  // The value does exist, so a caller that treats the sentinel as "not configured" must not be
  // given it here.
  EXPECT_FALSE(Is(value.error(), ErrRegistryNotExist));
}

TEST(Registry, TheMachineGuidIsAGuid) {
  Result<std::string> guid = MachineGuid();
  ASSERT_TRUE(guid.ok()) << guid.error().message();
  EXPECT_TRUE(std::regex_match(*guid, std::regex("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}"))) << *guid;
}

TEST(Registry, EnvironmentVariablesAreReadAsUtf8) {
  // Set through the Win32 API, which leaves the C runtime's own copy of the environment untouched;
  // a GetEnv built on getenv would not see it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Q9_TEST_VALUE", L"\u00fc-value"));
  EXPECT_EQ(GetEnv("Q9_TEST_VALUE"), std::optional<std::string>("\xC3\xBC-value"));
  // A null value deletes the variable, which has to read as absent, not as empty.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Q9_TEST_VALUE", nullptr));
  EXPECT_EQ(GetEnv("Q9_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace q9::platform
