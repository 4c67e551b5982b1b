# Compiles every Win32 backend with the mingw-w64 cross compiler, so that the
# Windows code keeps building while it is developed on Linux.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<project> -DWORK_DIR=<scratch>
#         -DHEADER_DIRS=<dirs holding boost/, fmt/, spdlog/> -P CheckWin32Sources.cmake
# The host's header-only libraries are reached through a folder of links:
# adding the host's /usr/include itself would break the cross compiler.
set(include_dir "${WORK_DIR}/win32-include")
file(MAKE_DIRECTORY "${include_dir}")
foreach(library boost fmt spdlog)
  foreach(dir IN LISTS HEADER_DIRS)
    if(EXISTS "${dir}/${library}" AND NOT EXISTS "${include_dir}/${library}")
      file(CREATE_LINK "${dir}/${library}" "${include_dir}/${library}" SYMBOLIC)
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*_win32.cpp")
set(failed 0)
foreach(source IN LISTS sources)
  execute_process(
    COMMAND ${CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
            -I${SOURCE_DIR}/src -isystem ${include_dir} ${source}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "does not compile for Windows: ${source}")
    set(failed 1)
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "${count} Win32 sources checked")
if(failed)
  message(FATAL_ERROR "Win32 sources failed to compile")
endif()
