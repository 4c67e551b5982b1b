# What `cmake --install build [--prefix DIR]` puts where (DIR is /usr/local
# unless configured or given otherwise):
#   DIR/bin/                          the six programs
#   DIR/lib/systemd/system/           a systemd unit per service program
#   DIR/lib/sysusers.d/tavro.conf     the user the units run as
#   <etc>/tavro/conf.json             the configuration, left alone when it is
#                                     already there (it may have been edited)
#   DIR/share/doc/tavro/              README.md and the default conf.json
# <etc> is /etc for the prefix /usr, /etc/opt/... for /opt/..., DIR/etc
# otherwise, as GNUInstallDirs has it.
include(GNUInstallDirs)

if(WIN32)
  # On Windows, one folder to copy to the workstation by hand (the .msi is
  # the usual way, see Package.cmake): the six programs, the default
  # configuration, and this README.
  install(TARGETS scanner_console card_reader_console mix_console
                  scanner_service card_reader_service mix_service
          RUNTIME DESTINATION .)
  install(FILES README.md packaging/windows/conf.json DESTINATION .)
  return()
endif()

set(TAVRO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go: relative to the install prefix, or absolute")
set(TAVRO_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Where the sysusers.d file of the service user goes: relative to the install prefix, or absolute")
set(TAVRO_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tavro")

install(TARGETS scanner_console card_reader_console mix_console
                scanner_service card_reader_service mix_service
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md packaging/conf.json DESTINATION ${TAVRO_DOC_DIR})
install(FILES packaging/systemd/sysusers.conf DESTINATION ${TAVRO_SYSUSERS_DIR} RENAME tavro.conf)

# The units name the installed programs and configuration by absolute paths,
# and `cmake --install --prefix` may change the prefix after configuring: so
# the units and the configuration are placed when installing, from the prefix
# of that run.
install(CODE "
  set(TAVRO_SOURCE_DIR [[${PROJECT_SOURCE_DIR}]])
  set(TAVRO_STAGING_DIR [[${PROJECT_BINARY_DIR}/install-staging]])
  set(TAVRO_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(TAVRO_SYSCONFDIR [[${CMAKE_INSTALL_SYSCONFDIR}]])
  set(TAVRO_DOC_DIR [[${TAVRO_DOC_DIR}]])
  set(TAVRO_SYSTEMD_UNIT_DIR [[${TAVRO_SYSTEMD_UNIT_DIR}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/InstallSystemFiles.cmake]])
")
