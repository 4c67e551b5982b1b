# Third-party libraries, all from the distribution's packages.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # The cross build takes the host's header-only libraries through a folder of
  # links: the host's /usr/include itself would break the cross compiler.
  set(TAVRO_HOST_INCLUDE "/usr/include" CACHE PATH "Where the host keeps boost/, fmt/ and spdlog/")
  set(host_headers ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${host_headers})
  foreach(library boost fmt spdlog)
    if(NOT EXISTS ${host_headers}/${library})
      file(CREATE_LINK ${TAVRO_HOST_INCLUDE}/${library} ${host_headers}/${library} SYMBOLIC)
    endif()
  endforeach()
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
  # Winsock for Asio, and no min/max macros from windows.h.
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
  target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX
                                                      WIN32_LEAN_AND_MEAN)
  add_library(tavro_fmt_headers INTERFACE)
  target_include_directories(tavro_fmt_headers SYSTEM INTERFACE ${host_headers})
  # OpenSSL built for mingw by tools/windows/openssl.sh.
  set(TAVRO_OPENSSL_MINGW "" CACHE PATH "OpenSSL for mingw-w64: the folder holding include/ and lib/")
  if(NOT EXISTS ${TAVRO_OPENSSL_MINGW}/lib/libcrypto.a)
    message(FATAL_ERROR "TAVRO_OPENSSL_MINGW must name the folder tools/windows/openssl.sh prints")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
                        IMPORTED_LOCATION ${TAVRO_OPENSSL_MINGW}/lib/libcrypto.a
                        INTERFACE_INCLUDE_DIRECTORIES ${TAVRO_OPENSSL_MINGW}/include
                        INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES
                        IMPORTED_LOCATION ${TAVRO_OPENSSL_MINGW}/lib/libssl.a
                        INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  find_package(Threads REQUIRED)
else()
# Boost 1.81: Boost.JSON and Boost.URL are used in their header-only form
# (one translation unit includes their src.hpp), so every platform links them alike.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
# fmt's headers only: its compiled part is built in src/third_party.
find_path(TAVRO_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
add_library(tavro_fmt_headers INTERFACE)
target_include_directories(tavro_fmt_headers SYSTEM INTERFACE ${TAVRO_FMT_INCLUDE_DIR})
endif()

add_library(tavro_boost INTERFACE)
target_link_libraries(tavro_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tavro_boost INTERFACE BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
                                                 BOOST_CONTAINER_NO_LIB)

# OpenSSL is linked statically: a shared libcrypto costs a service that
# mostly never speaks TLS about 1.5 MiB of resident memory and several
# milliseconds of start-up in relocations alone.
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED)
endif()

# PC/SC: only pcsc-lite's headers at build time. The library itself is loaded
# by name when a card reader program starts, so a program without it still
# links and says at start what is missing. Windows takes mingw's winscard.h.
add_library(tavro_pcsc_headers INTERFACE)
if(NOT WIN32)
  find_path(PCSC_INCLUDE_DIR winscard.h PATH_SUFFIXES PCSC REQUIRED)
  target_include_directories(tavro_pcsc_headers SYSTEM INTERFACE ${PCSC_INCLUDE_DIR})
endif()
