# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and the Debian package (CPack). Included from the top CMakeLists.txt after the
# targets exist.
include(GNUInstallDirs)

# The installed layout is the last place the program looks, after the working directory and
# the executable's folder, so that an operator's edited copy still wins.
set(SOURCEBENCH_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/sourcebench")
target_compile_definitions(sb_ui_qt PRIVATE SOURCEBENCH_DATA_DIR="${SOURCEBENCH_DATA_DIR}")

install(TARGETS sourcebench sourcebench-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Run by sourcebench only; the program finds it from its own folder as ../libexec/sourcebench.
install(TARGETS sourcebench-lxi-discover RUNTIME DESTINATION libexec/sourcebench)
install(FILES ${CMAKE_SOURCE_DIR}/varnel.uir DESTINATION ${CMAKE_INSTALL_DATADIR}/sourcebench)
# Where Qt looks for Designer's plugins under the same prefix as Qt's own (on Debian
# lib/x86_64-linux-gnu/qt6/plugins/designer); another prefix needs QT_PLUGIN_PATH.
install(TARGETS sourcebench_designer_widgets LIBRARY DESTINATION ${QT6_INSTALL_PLUGINS}/designer)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sourcebench.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sourcebench.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# udev reads lib/udev/rules.d under the prefix, never the multiarch library folder.
file(GLOB SOURCEBENCH_UDEV_RULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/udev/*.rules)
if(SOURCEBENCH_UDEV_RULES)
    install(FILES ${SOURCEBENCH_UDEV_RULES} DESTINATION lib/udev/rules.d)
endif()

# Manual pages, compressed like the changelog below.
foreach(page sourcebench sourcebench-sim)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
        COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/man/${page}.1
        DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1)
    list(APPEND SOURCEBENCH_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(sourcebench_man_pages ALL DEPENDS ${SOURCEBENCH_MAN_PAGES})
install(FILES ${SOURCEBENCH_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(SOURCEBENCH_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/sourcebench)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${SOURCEBENCH_DOC_DIR})
# The README's pictures, where its links look for them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${SOURCEBENCH_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.png")
# Debian wants the changelog of a package without an upstream of its own as changelog.gz,
# compressed without a time stamp in the gzip header.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(sourcebench_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${SOURCEBENCH_DOC_DIR})

# ---- The Debian package: scripts/package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sourcebench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The SourceBench developers")
set(SOURCEBENCH_MAINTAINER "SourceBench developers <sourcebench@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SOURCEBENCH_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop program for a source board and two multimeters")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "SourceBench runs a lab measurement bench: a microcontroller-driven source
board on a serial port and two digital multimeters reached through VISA
resource strings (raw SCPI over TCP, VXI-11, HiSLIP, USBTMC through libusb,
serial, and an installed VISA library for the rest). The operator writes
set-points, runs sweeps, watches three live strip charts, talks to either
meter from a console and logs one text line per sweep point.
.
The package also holds sourcebench-sim, a simulated bench (board on a
pseudo-terminal, two meters on loopback) to try the program without hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories the package owns get the usual 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
