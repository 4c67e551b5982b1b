# A Wine prefix of the tests' own, and its server kept running while they
# run, so that each program starts in a moment:
#   cmake -DACTION=create|destroy -DWINE=... -DWINESERVER=... -DPREFIX=... -P WinePrefix.cmake
# WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES come from the environment.
if(ACTION STREQUAL "create")
  # A server left from an earlier run would serve the removed prefix.
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${PREFIX})
  file(MAKE_DIRECTORY ${PREFIX})
  # Persistent: it stays until `destroy`. It detaches at once but keeps its
  # output, and so does every program wineboot starts: their output goes to
  # a file, since a pipe would stay open and hold this script.
  execute_process(COMMAND ${WINESERVER} -p RESULT_VARIABLE status
                  OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver -p failed (${status})")
  endif()
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE status
                  OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log TIMEOUT 120)
  if(NOT status EQUAL 0 OR NOT EXISTS ${PREFIX}/dosdevices/c:)
    file(READ ${PREFIX}.log out)
    message(FATAL_ERROR "wineboot --init failed (${status}):\n${out}")
  endif()
elseif(ACTION STREQUAL "destroy")
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${WINESERVER} -w)
else()
  message(FATAL_ERROR "ACTION must be create or destroy")
endif()
