# Run by `cmake --install` (see Install.cmake), with CMAKE_INSTALL_PREFIX the
# prefix of this run: writes the systemd units from
# packaging/systemd/tavro.service.in and puts the default configuration in
# place unless a configuration is there already.
# Set by the caller: TAVRO_SOURCE_DIR, TAVRO_STAGING_DIR, and the install
# folders TAVRO_BINDIR, TAVRO_SYSCONFDIR, TAVRO_DOC_DIR, TAVRO_SYSTEMD_UNIT_DIR
# (each relative to the prefix, or absolute).

# The install script sets no policies; include() scopes this to the file.
cmake_policy(VERSION 3.25)

# A folder relative to the prefix, made absolute.
function(tavro_absolute_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration folder: /etc for the prefix /usr (or /), /etc/opt/NAME
# for /opt/NAME, PREFIX/etc otherwise; the rule of GNUInstallDirs'
# CMAKE_INSTALL_FULL_SYSCONFDIR, taken at install time.
function(tavro_sysconf_dir out)
  if(IS_ABSOLUTE "${TAVRO_SYSCONFDIR}")
    set(dir "${TAVRO_SYSCONFDIR}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(dir "/${TAVRO_SYSCONFDIR}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/" AND NOT CMAKE_INSTALL_PREFIX MATCHES "^/opt/homebrew/")
    string(REGEX REPLACE "/$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(dir "/${TAVRO_SYSCONFDIR}${prefix}")
  else()
    tavro_absolute_dir(dir "${TAVRO_SYSCONFDIR}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# Writes the unit <name> for <program> into <out_dir>. Of the template's
# tagged lines it keeps those whose tag is in TAGS.
#   tavro_write_unit(<out_dir> <name> PROGRAM <program> DESCRIPTION <text> TAGS <tag>...)
function(tavro_write_unit out_dir name)
  cmake_parse_arguments(ARG "" "PROGRAM;DESCRIPTION" "TAGS" ${ARGN})
  set(UNIT_PROGRAM "${ARG_PROGRAM}")
  set(UNIT_DESCRIPTION "${ARG_DESCRIPTION}")
  set(UNIT_CONFLICTS "${TAVRO_UNITS}")
  list(REMOVE_ITEM UNIT_CONFLICTS "${name}")
  list(JOIN UNIT_CONFLICTS " " UNIT_CONFLICTS)

  file(READ "${TAVRO_SOURCE_DIR}/packaging/systemd/tavro.service.in" text)
  string(CONFIGURE "${text}" text @ONLY)
  # A leading newline lets every tagged line be found as "\n<tag>: ".
  set(text "\n${text}")
  foreach(tag IN ITEMS template serial pcsc no-serial)
    if(tag IN_LIST ARG_TAGS)
      string(REPLACE "\n${tag}: " "\n" text "${text}")
    else()
      string(REGEX REPLACE "\n${tag}: [^\n]*" "" text "${text}")
    endif()
  endforeach()
  string(SUBSTRING "${text}" 1 -1 text)
  if(text MATCHES "(^|\n)([a-z-]+): ")
    message(FATAL_ERROR "tavro.service.in: unknown tag \"${CMAKE_MATCH_2}\"")
  endif()
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "tavro.service.in: ${CMAKE_MATCH_0} is not set")
  endif()
  file(WRITE "${out_dir}/${name}" "${text}")
endfunction()

tavro_absolute_dir(TAVRO_BINDIR "${TAVRO_BINDIR}")
tavro_absolute_dir(TAVRO_DOCDIR "${TAVRO_DOC_DIR}")
tavro_absolute_dir(tavro_unit_dir "${TAVRO_SYSTEMD_UNIT_DIR}")
tavro_sysconf_dir(tavro_sysconf_dir)
set(TAVRO_CONFDIR "${tavro_sysconf_dir}/tavro")

set(TAVRO_UNITS tavro-card-reader.service tavro-scanner.service tavro-mix.service)
# A folder of its own for each destination, so that installs running side
# by side (the tests install and package at once) keep to their own.
string(SHA1 tavro_destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(tavro_units_dir "${TAVRO_STAGING_DIR}/units-${tavro_destination}")
file(REMOVE_RECURSE "${tavro_units_dir}")
tavro_write_unit("${tavro_units_dir}" tavro-card-reader.service
  PROGRAM card_reader_service TAGS pcsc no-serial
  DESCRIPTION "Tavro client extension: policies from smart cards (card_reader_service)")
tavro_write_unit("${tavro_units_dir}" tavro-scanner.service
  PROGRAM scanner_service TAGS serial
  DESCRIPTION "Tavro client extension: policies from a barcode scanner (scanner_service)")
tavro_write_unit("${tavro_units_dir}" tavro-mix.service
  PROGRAM mix_service TAGS serial pcsc
  DESCRIPTION "Tavro client extension: policies from smart cards and a barcode scanner (mix_service)")
list(TRANSFORM TAVRO_UNITS PREPEND "${tavro_units_dir}/")
file(INSTALL ${TAVRO_UNITS} DESTINATION "${tavro_unit_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE
     GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${tavro_units_dir}")

# An edited configuration outlives a reinstallation.
set(tavro_conf "$ENV{DESTDIR}${TAVRO_CONFDIR}/conf.json")
if(EXISTS "${tavro_conf}")
  message(STATUS "Kept: ${tavro_conf} (the default is in ${TAVRO_DOCDIR})")
else()
  file(INSTALL "${TAVRO_SOURCE_DIR}/packaging/conf.json" DESTINATION "${TAVRO_CONFDIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
