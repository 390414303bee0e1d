// pam_check: runs a PAM "auth" stack from a configuration folder of its own (pam_start_confdir), so
// that a PAM module can be tried without touching the machine's /etc/pam.d.
//
//   pam_check [--passwd FILE] CONFDIR SERVICE USER
//
// --passwd runs the stack in a private mount namespace in which FILE stands for /etc/passwd (root
// only): the sign-in module signs in only accounts of the machine, and a demo's accounts are a copy
// of its own. The machine's file is not changed. Each prompt of the stack reads one line of standard input (a password,
// a one-time code); other messages go to standard error. Prints the stack's answer; exit status 0 when it let USER in.
#include <sched.h>
#include <security/pam_appl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Converse(int n, const pam_message** msg, pam_response** resp, void* /*data*/) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      std::string line;
      std::getline(std::cin, line);
      out[i].resp = ::strdup(line.c_str());
      std::fill(line.begin(), line.end(), '\0');
    } else {
      std::cerr << msg[i]->msg << "\n";
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

// The accounts of `passwd` as this process's /etc/passwd, in a mount namespace of its own.
bool SeeAccountsOf(const char* passwd) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    std::cerr << "pam_check: cannot show " << passwd << " as /etc/passwd (" << std::strerror(errno)
              << "; this needs root)\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--passwd") == 0) {
    if (!SeeAccountsOf(argv[2])) return 2;
    argc -= 2;
    argv += 2;
  }
  if (argc != 4) {
    std::cerr << "usage: pam_check [--passwd FILE] CONFDIR SERVICE USER\n";
    return 2;
  }
  pam_conv conv{Converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(argv[2], argv[3], &conv, argv[1], &pamh);
  if (rc != PAM_SUCCESS) {
    std::cerr << "pam_start_confdir: " << pam_strerror(nullptr, rc) << "\n";
    return 1;
  }
  rc = pam_authenticate(pamh, 0);
  std::cout << argv[3] << ": " << pam_strerror(pamh, rc) << "\n";
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS ? 0 : 1;
}
