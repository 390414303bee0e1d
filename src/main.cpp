// velsq9ia-service: the device agent of the Q9 identity service.
#include <cstdlib>

#include "platform/service_host.h"
#include "service/entry.h"

int main() {
  int status = q9::service::RunService(q9::platform::RunServiceHost);
  // Workers that outlive the stop limit are not waited for.
  std::_Exit(status);
}
