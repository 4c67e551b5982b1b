# A Wine prefix of the tests' own, and its server kept running while they
# run, so that each program starts in a moment:
#   cmake -DACTION=create|destroy -DWINE=... -DWINESERVER=... -DPREFIX=...
#         [-DWINSCARD=.../winscard.dll] -P WinePrefix.cmake
# WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES come from the environment.
# WINSCARD, the tests' own winscard.dll, goes into system32, where a program
# takes it instead of Wine's own when its WINEDLLOVERRIDES say winscard=n.
if(ACTION STREQUAL "create")
  # A server left from an earlier run would serve the removed prefix.
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE_RECURSE ${PREFIX})
  file(MAKE_DIRECTORY ${PREFIX})
  # Persistent: it stays until `destroy`. It detaches at once but keeps its
  # output, and so does every program wineboot starts (the service manager
  # and the services it starts among them): their output goes to files,
  # since a pipe would stay open and hold this script. Two files: each
  # writes from where its own descriptor stands, and the server's dump at
  # its end would overwrite what the programs wrote.
  execute_process(COMMAND ${WINESERVER} -p RESULT_VARIABLE status
                  OUTPUT_FILE ${PREFIX}-server.log ERROR_FILE ${PREFIX}-server.log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver -p failed (${status})")
  endif()
  # Plain wineboot: with --init, Wine 8 leaves two service managers, and
  # each service control reaches one or the other. The service manager it
  # starts hands its WINEDEBUG down to the services, whose event-log
  # entries then reach this log, where the tests read them: Wine's
  # ReportEventW writes each string on its err channel.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all,err+eventlog ${WINE} wineboot
                  RESULT_VARIABLE status
                  OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log TIMEOUT 120)
  if(NOT status EQUAL 0 OR NOT EXISTS ${PREFIX}/dosdevices/c:)
    file(READ ${PREFIX}.log out)
    message(FATAL_ERROR "wineboot failed (${status}):\n${out}")
  endif()
  if(WINSCARD)
    file(COPY_FILE ${WINSCARD} ${PREFIX}/drive_c/windows/system32/winscard.dll)
  endif()
elseif(ACTION STREQUAL "destroy")
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${WINESERVER} -w)
else()
  message(FATAL_ERROR "ACTION must be create or destroy")
endif()
