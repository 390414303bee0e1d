# The Windows build (toolchain cmake/mingw-w64.cmake, libraries from scripts/windows-deps).
#
# Folders left out of the Windows build for now, each with what it still lacks. A package's tests
# go with it.
set(Q9_WINDOWS_LEFT_OUT
  # The tests of the connection and the start-up, left out while the named pipe, the certificate
  # store and the access lists had no Win32 binding, not tried since (the start-up test also drives
  # the agent program with POSIX calls).
  # The package download's tests need the development server (tools/, not built for Windows) and a
  # recorder program in place of their shell script.
  tests/auto_update tests/service_startup tests/websocket_connection
  # The core-dump switch and the wiping checks (which watch the C runtime's heap) have no Win32
  # side yet.
  tests/platform_core_dumps tests/secrets
  # Linux stand-ins: account tools, the hand-back over them, the real binary, packaging.
  src/lib/user/linux tests/user_linux tests/user_linux_sync tests/quit_manager_linux tests/platform_run
  tests/integration tests/packaging)

# std::stop_callback and std::stop_source synchronise through std::binary_semaphore. In this
# GCC 12 build that is the C++ library's own atomic-wait semaphore, whose waits lose a wake-up now
# and then (under Wine a stop_callback's destruction, racing the stop that ran it, waited for
# ever); the library's documented switch makes it the POSIX semaphore of winpthreads instead.
# Every object of the build must agree on it: it changes the layout of the stop state.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# Header-only here: fmt without its compiled part, nlohmann::json; both from the staged headers.
add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${Q9_WIN_DEPS}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${Q9_WIN_DEPS}/include)
