# Installs the build into scratch folders (DESTDIR) with the prefixes /usr
# and /usr/local and checks what lands where: the files, the programs
# running from there, the units naming them, the service user, and a kept
# configuration; then has systemd check the units, offline.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DSYSTEMD_ANALYZE=<path>
#         -DSYSTEMD_SYSUSERS=<path> -P CheckInstall.cmake
cmake_minimum_required(VERSION 3.25)

# The highest exposure that each unit may have, in tenths of the score that
# systemd-analyze security prints (its --threshold takes them so: 11 is 1.1;
# 0 when all its checks pass, 100 when none do): what each has now, so that
# a dropped or weakened option fails. The card reader goes without device
# nodes and other users; the scanner units keep the serial ports and the
# group dialout.
set(max_exposure_tavro-card-reader.service 11)
set(max_exposure_tavro-scanner.service 15)
set(max_exposure_tavro-mix.service 15)

set(programs scanner_console card_reader_console mix_console
             scanner_service card_reader_service mix_service)
set(units tavro-card-reader.service tavro-scanner.service tavro-mix.service)
set(units_with_serial tavro-scanner.service tavro-mix.service)
set(units_with_pcsc tavro-card-reader.service tavro-mix.service)

foreach(tool SYSTEMD_ANALYZE SYSTEMD_SYSUSERS)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found: the Debian package systemd has it")
  endif()
endforeach()

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# Runs a command; fails unless it exits with `expected` (and, with QUIET, says
# nothing). The output is left in `out`.
function(run expected)
  cmake_parse_arguments(ARG "QUIET" "" "COMMAND" ${ARGN})
  execute_process(COMMAND ${ARG_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  set(out "${stdout}${stderr}")
  string(STRIP "${out}" stripped)
  list(JOIN ARG_COMMAND " " command)
  if(NOT rc STREQUAL expected)
    fail("${command}\nended with ${rc}, not ${expected}:\n${out}")
  elseif(ARG_QUIET AND NOT stripped STREQUAL "")
    fail("${command}\nwarned:\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(failures ${failures} PARENT_SCOPE)
endfunction()

function(install_into root prefix)
  file(REMOVE_RECURSE "${root}")
  run(0 COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
                ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  set(failures ${failures} PARENT_SCOPE)
endfunction()

# The host's own units (sysinit.target and the like, which every service
# needs), so that systemd can load the installed units under --root.
execute_process(COMMAND ${SYSTEMD_ANALYZE} unit-paths OUTPUT_VARIABLE unit_paths)
string(REPLACE "\n" ";" unit_paths "${unit_paths}")
set(host_unit_dir "")
foreach(dir IN LISTS unit_paths)
  if(NOT host_unit_dir AND EXISTS "${dir}/sysinit.target")
    set(host_unit_dir "${dir}")
  endif()
endforeach()
if(NOT host_unit_dir)
  message(FATAL_ERROR "systemd's own units not found in: ${unit_paths}")
endif()

# Checks the installation under `root` made with `prefix`; `etc` is where its
# configuration belongs.
function(check_install root prefix etc)
  string(REGEX REPLACE "^/" "" p "${prefix}/")
  string(REGEX REPLACE "^/" "" e "${etc}")
  set(expected ${e}/tavro/conf.json ${p}lib/sysusers.d/tavro.conf
               ${p}share/doc/tavro/README.md ${p}share/doc/tavro/conf.json)
  foreach(program IN LISTS programs)
    list(APPEND expected ${p}bin/${program})
  endforeach()
  foreach(unit IN LISTS units)
    list(APPEND expected ${p}lib/systemd/system/${unit})
  endforeach()
  file(GLOB_RECURSE installed RELATIVE "${root}" "${root}/*")
  list(SORT expected)
  list(SORT installed)
  if(NOT installed STREQUAL expected)
    string(REPLACE ";" "\n  " installed "${installed}")
    string(REPLACE ";" "\n  " expected "${expected}")
    fail("installed with the prefix ${prefix}:\n  ${installed}\nexpected:\n  ${expected}")
  endif()

  # The programs run from where they are: each answers -h with its usage.
  foreach(program IN LISTS programs)
    run(2 COMMAND ${root}${prefix}/bin/${program} -h)
    if(NOT out MATCHES "confFilePath")
      fail("${program} -h printed no usage:\n${out}")
    endif()
  endforeach()

  # Each unit names what was installed, and only its devices.
  foreach(unit IN LISTS units)
    set(file "${root}${prefix}/lib/systemd/system/${unit}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(READ "${file}" text)
    if(NOT text MATCHES "\nExecStart=([^ \n]+) -confFilePath ([^ \n]+)\n")
      fail("${unit}: no ExecStart= with -confFilePath")
    else()
      set(command "${CMAKE_MATCH_1}")
      set(conf "${CMAKE_MATCH_2}")
      if(NOT command MATCHES "^${prefix}/bin/[a-z_]+_service$" OR NOT EXISTS "${root}${command}")
        fail("${unit}: ExecStart= names ${command}, not a service program in ${prefix}/bin")
      endif()
      if(NOT conf STREQUAL "${etc}/tavro/conf.json")
        fail("${unit}: the configuration is ${conf}, not ${etc}/tavro/conf.json")
      endif()
    endif()
    if(NOT text MATCHES "\nWorkingDirectory=${etc}/tavro\n")
      fail("${unit}: the working directory is not ${etc}/tavro")
    endif()
    set(has_serial OFF)
    set(has_pcsc OFF)
    if(text MATCHES "\nSupplementaryGroups=dialout\n")
      set(has_serial ON)
    endif()
    if(text MATCHES "\nWants=pcscd.socket\n")
      set(has_pcsc ON)
    endif()
    set(want_serial OFF)
    set(want_pcsc OFF)
    if(unit IN_LIST units_with_serial)
      set(want_serial ON)
    endif()
    if(unit IN_LIST units_with_pcsc)
      set(want_pcsc ON)
    endif()
    if(NOT has_serial STREQUAL want_serial OR NOT has_pcsc STREQUAL want_pcsc)
      fail("${unit}: serial port access ${has_serial}, pcscd ${has_pcsc}; "
           "expected ${want_serial}, ${want_pcsc}")
    endif()
    if(text MATCHES "(^|\n)[a-z-]+: ")
      fail("${unit}: a template tag is left: ${CMAKE_MATCH_0}")
    endif()
  endforeach()

  # systemd loads each unit as it would at boot, with the host's own units
  # beside the installed ones, and finds the program it names.
  set(check_root "${root}-systemd")
  file(REMOVE_RECURSE "${check_root}")
  file(MAKE_DIRECTORY "${check_root}${host_unit_dir}")
  file(COPY "${host_unit_dir}/" DESTINATION "${check_root}${host_unit_dir}"
       PATTERN "tavro-*" EXCLUDE)
  file(COPY "${root}/" DESTINATION "${check_root}")
  foreach(unit IN LISTS units)
    run(0 QUIET COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${check_root}
                        ${check_root}${prefix}/lib/systemd/system/${unit})
  endforeach()
  if(prefix STREQUAL "/usr")
    foreach(unit IN LISTS units)
      run(0 COMMAND ${SYSTEMD_ANALYZE} security --offline=true --root=${check_root}
                    --threshold=${max_exposure_${unit}}
                    ${check_root}${prefix}/lib/systemd/system/${unit})
      if(out MATCHES "Overall exposure level for [^:]+: ([0-9.]+)")
        message(STATUS "${unit}: exposure ${CMAKE_MATCH_1} (at most ${max_exposure_${unit}} tenths)")
      else()
        fail("${unit}: no exposure level in:\n${out}")
      endif()
    endforeach()
  endif()

  # The sysusers.d file makes the user that the units run as.
  file(MAKE_DIRECTORY "${check_root}/etc")
  run(0 COMMAND ${SYSTEMD_SYSUSERS} --root=${check_root})
  set(users "")
  if(EXISTS "${check_root}/etc/passwd")
    file(STRINGS "${check_root}/etc/passwd" users REGEX "^tavro:")
  endif()
  if(NOT users MATCHES "^tavro:x:[0-9]+:[0-9]+:[^:]*:/:[^:]*nologin$")
    fail("systemd-sysusers made no login-less user tavro: \"${users}\"\n${out}")
  endif()
  file(REMOVE_RECURSE "${check_root}")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

install_into("${WORK_DIR}/usr" /usr)
check_install("${WORK_DIR}/usr" /usr /etc)

# Installing again keeps an edited configuration.
set(conf "${WORK_DIR}/usr/etc/tavro/conf.json")
file(WRITE "${conf}" "{\"server\": {\"server_port\": 5999}}\n")
run(0 COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/usr
              ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
file(READ "${conf}" text)
if(NOT text MATCHES "5999")
  fail("installing again replaced the edited ${conf}")
endif()

install_into("${WORK_DIR}/usr-local" /usr/local)
check_install("${WORK_DIR}/usr-local" /usr/local /usr/local/etc)

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} packaging checks failed")
endif()
