# Compiles every Win32 backend with the mingw-w64 cross compiler, so that the
# Windows code keeps building while it is developed on Linux.
#   cmake -DCXX=<mingw g++> -DSOURCE_DIR=<project> -P CheckWin32Sources.cmake
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*_win32.cpp")
set(failed 0)
foreach(source IN LISTS sources)
  execute_process(
    COMMAND ${CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
            -DWIN32_LEAN_AND_MEAN -DNOMINMAX -I${SOURCE_DIR}/src ${source}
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
