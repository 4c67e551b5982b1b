# The packages `cpack` makes in the build folder (or `cpack --config
# build/CPackConfig.cmake -B DIR`) from the install rules of Install.cmake:
# on Windows a zip, elsewhere a Debian package. The Debian package installs
# with the prefix /usr: the programs in /usr/bin, the units and the service
# user under /usr/lib, the configuration in /etc/tavro, README.md in
# /usr/share/doc/tavro. Its name is that folder's, the user's and the units'
# prefix.
set(CPACK_PACKAGE_NAME tavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

if(WIN32)
  # On Windows, a zip of the install folder, its files in a folder of the
  # package's name.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavro-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)

  # And, with the build itself, the Windows Installer package that clinic IT
  # deploys: tavro-<version>-x64.msi (packaging/windows/BuildMsi.cmake).
  find_program(TAVRO_WIXL wixl)
  find_program(TAVRO_MSIBUILD msibuild)
  if(NOT TAVRO_WIXL OR NOT TAVRO_MSIBUILD)
    message(WARNING "wixl and msibuild (Debian's wixl and msitools) are missing: no .msi")
    return()
  endif()
  set(msi ${PROJECT_BINARY_DIR}/tavro-${PROJECT_VERSION}-x64.msi)
  set(programs scanner_console card_reader_console mix_console
               scanner_service card_reader_service mix_service)
  add_custom_command(
    OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DBIN_DIR=$<TARGET_FILE_DIR:scanner_service>
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${msi} -DWIXL=${TAVRO_WIXL}
            -DMSIBUILD=${TAVRO_MSIBUILD} -P ${PROJECT_SOURCE_DIR}/packaging/windows/BuildMsi.cmake
    DEPENDS ${programs} ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/packaging/windows/conf.json
            ${PROJECT_SOURCE_DIR}/packaging/windows/tavro.wxs.in
            ${PROJECT_SOURCE_DIR}/packaging/windows/BuildMsi.cmake
    COMMENT "Making the Windows Installer package")
  add_custom_target(msi ALL DEPENDS ${msi})
  return()
endif()

set(TAVRO_PACKAGE_MAINTAINER "Tavro client extension team <tavro@example.org>" CACHE STRING
    "The Maintainer field of the Debian package: \"Name <address>\" of whoever ships it")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local service handing health-insurance policies to a browser page")
# Continuation lines of the Description field; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Reads a patient's mandatory health-insurance policy from a smart card in a
PC/SC card reader, or from the barcode of a paper policy read by a serial
barcode scanner, and hands it as JSON to the medical information system's
page in the browser on the same machine, by REST polling or WebSocket push.

Three variants (card reader, scanner, both), each as a console program and
as a systemd service: tavro-card-reader, tavro-scanner and tavro-mix, all
reading /etc/tavro/conf.json. None is enabled on installation.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The prefix of Debian's packages. The DEB generator installs with it into a
# staging DESTDIR, so the units and the configuration, whose paths
# InstallSystemFiles.cmake takes from the prefix, name /usr and /etc.
# (CPACK_SET_DESTDIR would install with CPACK_INSTALL_PREFIX instead,
# /usr/local unless set.)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs without their debug information, a seventh of their size.
set(CPACK_STRIP_FILES ON)

# dpkg-shlibdeps finds what the programs link (the C library: the C++
# runtime and OpenSSL are linked in). The card variants load pcsc-lite's
# client library when they start, which no tool can see. pcscd itself only
# matters to the card variants, and they wait for it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libpcsclite1)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pcscd)

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
