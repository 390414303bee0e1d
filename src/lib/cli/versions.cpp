/*
 * Lists the program's version and those of its libraries, one per line. OpenSSL and SQLite are
 * asked at run time, the others come from their headers' macros.
 */
#include "cli/versions.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <boost/version.hpp>
#include <nlohmann/json.hpp>

#include "service/version.h"

namespace q9::cli {

std::string VersionsText() {
  // The two packed numbers split differently: 123456 would read 1.234.56 for Boost and 12.34.56
  // for fmt.
  return fmt::format(
      "velsq9ia-service {}\n"
      "OpenSSL {}\n"
      "SQLite {}\n"
      "Boost {}.{}.{}\n"
      "fmt {}.{}.{}\n"
      "nlohmann::json {}.{}.{}\n",
      service::kAgentVersion, OpenSSL_version(OPENSSL_FULL_VERSION_STRING), sqlite3_libversion(), BOOST_VERSION / 100000,
      BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100, FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100,
      NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
}

}  // namespace q9::cli
