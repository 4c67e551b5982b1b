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

# spdlog in its header-only form over the distribution's fmt library.
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
add_library(tavro_spdlog INTERFACE)
target_link_libraries(tavro_spdlog INTERFACE spdlog::spdlog_header_only fmt::fmt)
