/*
 * Turns the exit status of a finished msiexec run into an Error for the caller. An empty Error
 * means the upgrade was made; a restart still owed changes only what is logged, not the result.
 * Other statuses are looked up in a fixed table, and the text found there goes into the message
 * beside the number and the log file's place.
 */
#include "auto_update/installer_outcome.h"

#include <string_view>

#include "auto_update/log.h"

namespace q9::auto_update {
namespace {

constexpr int kSuccess = 0;
constexpr int kRestartRequired = 3010;

// The Windows Installer statuses an unattended upgrade can meet.
std::string_view Meaning(int status) {
  switch (status) {
    case 1601:
      return "the Windows Installer service could not be accessed";
    case 1602:
      return "cancelled";
    case 1603:
      return "a fatal error during installation";
    case 1618:
      return "another installation is already in progress";
    case 1619:
      return "the package could not be opened";
    case 1620:
      return "the package is not a valid Windows Installer package";
    case 1622:
      return "the log file could not be opened";
    case 1625:
      return "forbidden by system policy";
    case 1633:
      return "the package is not for this processor";
    case 1638:
      return "another version of this product is already installed";
    case 1639:
      return "invalid command line";
    case 1641:
      return "the installer started a restart";
    // The empty text marks a status outside the table, and InstallerOutcome then leaves out the
    // parenthesis: 1605 without a log file gives "msiexec failed with status 1605, its log: none".
    default:
      return "";
  }
}

}  // namespace

Error InstallerOutcome(int status, const std::string& log_file) {
  // A real path is quoted, so the bare word none cannot be mistaken for a file name.
  const std::string log_text = log_file.empty() ? std::string("none") : "'" + log_file + "'";
  if (status == kSuccess) return {};
  if (status == kRestartRequired) {
    LOG_WARNING(log, "Windows Installer upgraded the agent; the PC must restart to finish it (status {}), its log: {}",
                status, log_text);
    return {};
  }
  const std::string_view meaning = Meaning(status);
  if (meaning.empty()) return Errorf("msiexec failed with status {}, its log: {}", status, log_text);
  return Errorf("msiexec failed with status {} ({}), its log: {}", status, meaning, log_text);
}

}  // namespace q9::auto_update
