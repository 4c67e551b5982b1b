# The six Windows programs: the version resource each carries, the DLLs each
# imports (the system's alone; winscard.dll is bound by name at run time, so
# a machine without it still starts the scanner), and the PC/SC code only in
# the programs that read cards.
# The zip cpack makes holds them with the default configuration and the
# README.
# The service programs carry the event log's message table (identifiers 1 to
# 3, each the entry's own text), which their event sources name.
#   cmake -DBIN=... -DZIP=... -DOBJDUMP=... -DWINDRES=... -DVERSION=... -P CheckWindowsPrograms.cmake
cmake_minimum_required(VERSION 3.25)
# IPHLPAPI.dll: the tables of sockets, for the check of the web port and the
# per-session mode's owner of a connection.
set(system_dlls ADVAPI32.dll CRYPT32.dll IPHLPAPI.DLL KERNEL32.dll SHELL32.dll USER32.dll WS2_32.dll
                msvcrt.dll)
set(failures "")

# name;description;reads cards
set(programs
    "scanner_console|Barcode scanner extencion|NO"
    "scanner_service|Barcode scanner extencion|NO"
    "card_reader_console|Card reader extencion|YES"
    "card_reader_service|Card reader extencion|YES"
    "mix_console|Card reader & barcode scanner extencion|YES"
    "mix_service|Card reader & barcode scanner extencion|YES")

foreach(program IN LISTS programs)
  string(REPLACE "|" ";" fields "${program}")
  list(GET fields 0 name)
  list(GET fields 1 description)
  list(GET fields 2 reads_cards)
  set(exe ${BIN}/${name}.exe)
  if(NOT EXISTS ${exe})
    string(APPEND failures "${exe} is missing\n")
    continue()
  endif()

  # The resource's strings follow their keys. Only these strings are read:
  # the rest of the file read as UTF-16 is noise.
  set(pairs "ProductName=Tavro client extension" "ProductVersion=${VERSION}"
            "FileVersion=${VERSION}" "FileDescription=${description}"
            "OriginalFilename=${name}.exe")
  set(alternatives "")
  foreach(pair IN LISTS pairs)
    string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" escaped "${pair}")
    string(REPLACE "=" "|" escaped "${escaped}")
    list(APPEND alternatives "${escaped}")
  endforeach()
  list(JOIN alternatives "|" alternatives)
  file(STRINGS ${exe} strings ENCODING UTF-16LE REGEX "^(${alternatives})$")
  foreach(pair IN LISTS pairs)
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 key)
    list(GET kv 1 value)
    list(FIND strings "${key}" at)
    set(found "")
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(LENGTH strings count)
      if(at LESS count)
        list(GET strings ${at} found)
      endif()
    endif()
    if(NOT found STREQUAL value)
      string(APPEND failures "${name}.exe: version resource ${key} is \"${found}\", not \"${value}\"\n")
    endif()
  endforeach()

  # windres shows a message table's entries in its "MC syntax dump".
  execute_process(COMMAND ${WINDRES} --input ${exe} --output-format rc OUTPUT_VARIABLE resources
                  RESULT_VARIABLE status)
  string(REGEX MATCHALL "MessageId = 0x[0-9a-f]+\n   %1" messages "${resources}")
  set(expected_messages "")
  if(name MATCHES "_service$")
    set(expected_messages "MessageId = 0x1\n   %1" "MessageId = 0x2\n   %1"
                          "MessageId = 0x3\n   %1")
  endif()
  if(NOT status EQUAL 0)
    string(APPEND failures "${WINDRES} cannot read the resources of ${exe}\n")
  elseif(NOT messages STREQUAL expected_messages)
    string(APPEND failures "${name}.exe: message table \"${messages}\", not \"${expected_messages}\"\n")
  endif()

  execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(APPEND failures "${OBJDUMP} -p ${exe} failed\n")
    continue()
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  if(imports STREQUAL "")
    string(APPEND failures "${name}.exe: no imports found in objdump's output\n")
  endif()
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    if(NOT dll IN_LIST system_dlls)
      string(APPEND failures "${name}.exe imports ${dll}\n")
    endif()
  endforeach()

  file(STRINGS ${exe} pcsc REGEX "SCardEstablishContext")
  if(reads_cards AND pcsc STREQUAL "")
    string(APPEND failures "${name}.exe does not bind SCardEstablishContext\n")
  elseif(NOT reads_cards AND NOT pcsc STREQUAL "")
    string(APPEND failures "${name}.exe holds PC/SC code it does not need\n")
  endif()
endforeach()

set(top tavro-${VERSION}-windows-x64)
set(expected ${top}/README.md ${top}/conf.json)
foreach(program IN LISTS programs)
  string(REGEX REPLACE "\\|.*" "" name "${program}")
  list(APPEND expected ${top}/${name}.exe)
endforeach()
list(SORT expected)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP} OUTPUT_VARIABLE listed RESULT_VARIABLE status)
string(REGEX REPLACE "\n$" "" listed "${listed}")
string(REPLACE "\n" ";" listed "${listed}")
list(FILTER listed EXCLUDE REGEX "/$")
list(SORT listed)
if(NOT status EQUAL 0)
  string(APPEND failures "${ZIP} cannot be read (run cpack in the Windows build)\n")
elseif(NOT listed STREQUAL expected)
  string(APPEND failures "${ZIP} holds\n  ${listed}\nnot\n  ${expected}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
