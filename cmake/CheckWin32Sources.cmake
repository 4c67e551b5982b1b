# Compiles every Win32 backend with the mingw-w64 cross compiler, so that the
# Windows code keeps building while it is developed on Linux.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<project> -DBUILD_DIR=<build> -DWORK_DIR=<scratch>
#         -DHEADER_DIRS=<dirs holding boost/, fmt/, spdlog/> -P CheckWin32Sources.cmake
# Each source sees what its module sees: the module's include directories in
# the build tree, from the manifest tavro_write_module_manifest writes there.
# The host's header-only libraries are reached through a folder of links:
# adding the host's /usr/include itself would break the cross compiler.
cmake_minimum_required(VERSION 3.25)
include(${BUILD_DIR}/modules.cmake)
set(include_dir "${WORK_DIR}/win32-include")
file(MAKE_DIRECTORY "${include_dir}")
foreach(library boost fmt spdlog)
  foreach(dir IN LISTS HEADER_DIRS)
    if(EXISTS "${dir}/${library}" AND NOT EXISTS "${include_dir}/${library}")
      file(CREATE_LINK "${dir}/${library}" "${include_dir}/${library}" SYMBOLIC)
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*_win32.cpp")
set(failed 0)
foreach(source IN LISTS sources)
  set(flags "")
  foreach(module IN LISTS TAVRO_MODULES)
    file(RELATIVE_PATH name "${SOURCE_DIR}/src/${TAVRO_MODULE_${module}_FOLDER}"
         "${SOURCE_DIR}/src/${source}")
    if(name IN_LIST TAVRO_MODULE_${module}_SOURCES)
      foreach(dir IN LISTS TAVRO_MODULE_${module}_INCLUDE_DIRS)
        string(FIND "${dir}" "${BUILD_DIR}/" at)
        if(at EQUAL 0)
          list(APPEND flags "-I${dir}")
        endif()
      endforeach()
    endif()
  endforeach()
  if(NOT flags)
    message(SEND_ERROR "src/${source} is no module's source")
    set(failed 1)
    continue()
  endif()
  list(REMOVE_DUPLICATES flags)
  execute_process(
    COMMAND ${CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
            ${flags} -isystem ${include_dir} "${SOURCE_DIR}/src/${source}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "does not compile for Windows: src/${source}")
    set(failed 1)
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "${count} Win32 sources checked")
if(failed)
  message(FATAL_ERROR "Win32 sources failed to compile")
endif()
