# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX threads
# flavour, for std::thread and std::mutex), against the third-party libraries
# that scripts/windows-deps.sh builds from Debian's sources:
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DQSP_HOST_EMBED_ASSETS=build/qsp-embed-assets
#
# QSP_WINDOWS_DEPS (cache variable, else the environment variable of that
# name) names the libraries' prefix; by default the script's own,
# ${XDG_CACHE_HOME:-$HOME/.cache}/qsp-windows-deps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QSP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QSP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QSP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QSP_MINGW_TRIPLET}-windres)

if(NOT QSP_WINDOWS_DEPS)
  if(DEFINED ENV{QSP_WINDOWS_DEPS} AND NOT "$ENV{QSP_WINDOWS_DEPS}" STREQUAL "")
    set(QSP_WINDOWS_DEPS "$ENV{QSP_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(QSP_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/qsp-windows-deps")
  else()
    set(QSP_WINDOWS_DEPS "$ENV{HOME}/.cache/qsp-windows-deps")
  endif()
endif()
set(QSP_WINDOWS_DEPS "${QSP_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries (scripts/windows-deps.sh)")
# try_compile projects read this file again: they get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QSP_WINDOWS_DEPS)

# Libraries and headers only from the MinGW root and the prefix (the prefix
# must be a find root, or pkg-config's imported targets lose the libraries'
# folder); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QSP_MINGW_TRIPLET} "${QSP_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix and the MinGW root, never the build machine's
# own libraries. The root's include folder counts as a system folder: an -I
# of it would break #include_next in the C++ headers.
set(ENV{PKG_CONFIG_LIBDIR} "${QSP_WINDOWS_DEPS}/lib/pkgconfig:/usr/${QSP_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "/usr/${QSP_MINGW_TRIPLET}/include")
set(ENV{PKG_CONFIG_SYSTEM_LIBRARY_PATH} "/usr/${QSP_MINGW_TRIPLET}/lib")
