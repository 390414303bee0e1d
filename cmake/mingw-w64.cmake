# Cross-builds Windows x86-64 programs with Debian's mingw-w64 (posix threads, so std::jthread and
# std::stop_token work). The libraries come from scripts/windows-deps: pass the folder it prints
# as -DQ9_WIN_DEPS=<folder> (or in the environment variable of that name). Test programs run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(q9_cross x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${q9_cross}-gcc-posix)
set(CMAKE_CXX_COMPILER ${q9_cross}-g++-posix)
set(CMAKE_RC_COMPILER ${q9_cross}-windres)

if(NOT Q9_WIN_DEPS AND DEFINED ENV{Q9_WIN_DEPS})
  set(Q9_WIN_DEPS $ENV{Q9_WIN_DEPS})
endif()
if(NOT Q9_WIN_DEPS AND NOT Q9_WIN_DEPS_BOOTSTRAP)
  message(FATAL_ERROR "Q9_WIN_DEPS is not set: run scripts/windows-deps and pass the folder it prints")
endif()
# try_compile projects read this file again; they need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES Q9_WIN_DEPS Q9_WIN_DEPS_BOOTSTRAP)

# Headers and libraries only from the mingw-w64 system folder and the built dependencies, never
# from the host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${q9_cross} ${Q9_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; the W functions (UTF-16 at the API, UTF-8 inside the agent).
set(q9_win_defs "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "${q9_win_defs}")
# Beast's coroutines need more than the 65536 sections of a plain COFF object: the big-object form.
set(CMAKE_CXX_FLAGS_INIT "${q9_win_defs} -Wa,-mbig-obj")
# Static programs: no DLL of the compiler's runtime or of a dependency to find at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(OPENSSL_USE_STATIC_LIBS ON)

find_program(Q9_WINE wine)
if(Q9_WINE)
  # Wine through a launcher that starts a program again when Wine failed before it ran.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
endif()
