// pam_check: runs a PAM "auth" stack from a configuration folder of its own (pam_start_confdir), so
// that a PAM module can be tried without touching the machine's /etc/pam.d.
//
//   pam_check CONFDIR SERVICE USER
//
// Each prompt of the stack reads one line of standard input (a password, a one-time code); other
// messages go to standard error. Prints the stack's answer; exit status 0 when it let USER in.
#include <security/pam_appl.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pam_check CONFDIR SERVICE USER\n";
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
