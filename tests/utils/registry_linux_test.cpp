/*
 * Tests the machine GUID and the custom prefix read from the registry, which on Linux is a folder
 * tree: a key is a folder and a value is a file in it. Environment variables point both the
 * registry and the system root into a temporary folder, so the real machine is not read.
 */
#include <gtest/gtest.h>

#include "support/temp_data_folder.h"
#include "utils/registry.h"

namespace q9::utils {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("Q9_REGISTRY_ROOT", (folder_.path() / "registry").c_str(), 1);
    setenv("Q9_SYSROOT", (folder_.path() / "sysroot").c_str(), 1);
    // Upper-case digits and a line end are put in on purpose: the GUID must come out in lower
    // case, without the line end, grouped 8-4-4-4-12.
    folder_.Write("sysroot/etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, these would point later tests at a
    // folder of this one.
    unsetenv("Q9_REGISTRY_ROOT");
    unsetenv("Q9_SYSROOT");
  }
  void SetPrefix(const std::string& value) {
    folder_.Write("registry/SOFTWARE/Velistra/Q9IdentityAgentCustom/CustomUUIDPrefix", value);
  }
  q9::testing::TempDataFolder folder_;
};

TEST_F(RegistryTest, MachineGuidIsMachineIdInGuidForm) {
  EXPECT_EQ(GetMachineGuid().value(), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST_F(RegistryTest, CustomPrefixRules) {
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");  // key missing
  std::filesystem::create_directories(folder_.path("registry/SOFTWARE/Velistra/Q9IdentityAgentCustom"));
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");  // value missing
  setenv("COMPUTERNAME", "PC42", 1);
  struct Case {
    const char* value;
    const char* prefix;
  } cases[] = {
      {"%VelsMachineGuid%", "01234567-89ab-cdef-0123-456789abcdef"},
      {"%VELSMACHINEGUID%", "01234567-89ab-cdef-0123-456789abcdef"},
      {"lab-%COMPUTERNAME%-", "lab-PC42-"},
      {"%Q9_SURELY_UNSET_VAR%x", "%Q9_SURELY_UNSET_VAR%x"},
      {"100%", "100%"},
      {"plain", "plain"},
  };
  // Variable names match in either case, and text that names no known variable, such as a lone
  // "%", stays as written.
  for (const auto& c : cases) {
    SetPrefix(c.value);
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.prefix) << c.value;
  }
  unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace q9::utils
