/*
 * Keeps one stop source, built on first use; tokens taken before a reset stay tied to the old one.
 */
#include "utils/service_context.h"

namespace q9::utils {

namespace {
std::stop_source& Slot() {
  static std::stop_source source;
  return source;
}
}  // namespace

std::stop_source& ServiceContext() { return Slot(); }

void ResetServiceContextForTest() { Slot() = std::stop_source(); }

}  // namespace q9::utils
