# Cross build of the Windows programs with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread and
# std::mutex need).
#
#   cmake --preset windows   (TAVRO_OPENSSL_MINGW: the folder tools/windows/openssl.sh prints)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in and stripped: no DLL beside the programs but the
# system's. g++ 12 in C++23 with a static libstdc++ defines
# type_info::operator== twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -s -Wl,--allow-multiple-definition")

# g++ 12 at -O3 warns of an overlapping memcpy inside std::string that cannot
# happen (GCC bug 105329); with warnings as errors it would stop the build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
