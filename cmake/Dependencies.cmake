# Third-party libraries, all from the distribution's packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Boost 1.81: Boost.JSON and Boost.URL are used in their header-only form
# (one translation unit includes their src.hpp), so every platform links them alike.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)

add_library(tavro_boost INTERFACE)
target_link_libraries(tavro_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavro_boost INTERFACE BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
                                                 BOOST_CONTAINER_NO_LIB)

# spdlog and fmt in their header-only forms: the programs carry no shared
# library of theirs, the cross build takes the very same headers, and the
# sanitizer builds see every type of theirs compiled alike.
find_package(fmt REQUIRED)
add_library(tavro_spdlog INTERFACE)
target_compile_definitions(tavro_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(tavro_spdlog INTERFACE fmt::fmt-header-only Threads::Threads)

# OpenSSL is linked statically: a shared libcrypto costs a service that
# mostly never speaks TLS about 1.5 MiB of resident memory and several
# milliseconds of start-up in relocations alone.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# PC/SC: only pcsc-lite's headers at build time. The library itself is loaded
# by name when a card reader program starts, so a program without it still
# links and says at start what is missing. Windows takes mingw's winscard.h.
add_library(tavro_pcsc_headers INTERFACE)
if(NOT WIN32)
  find_path(PCSC_INCLUDE_DIR winscard.h PATH_SUFFIXES PCSC REQUIRED)
  target_include_directories(tavro_pcsc_headers SYSTEM INTERFACE ${PCSC_INCLUDE_DIR})
endif()
