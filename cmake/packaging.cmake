# Installation and release packages, all from this project's version:
#   Linux:          `cmake --install` puts the programs, their man pages, the
#                   licence and the changelog under the prefix
#   MEMHOLD_STATIC: a .deb and an .rpm of the static programs, which need no C
#                   library of any version and so install on every release in
#                   use, and memhold-<version>-linux-x86_64.tar.gz
#   Windows:        memhold-<version>-win64.zip

set(MEMHOLD_MAINTAINER "memhold developers <memhold@example.org>"
    CACHE STRING "Maintainer named in the release packages: Name <address>")
set(MEMHOLD_RELEASE_DATE "Fri, 11 Dec 2026 12:00:00 +0000" CACHE STRING
    "Date of this version's changelog entry (RFC 5322)")

set(CPACK_PACKAGE_NAME memhold)
set(CPACK_PACKAGE_VENDOR "memhold developers")
set(CPACK_PACKAGE_CONTACT "${MEMHOLD_MAINTAINER}")
# The Debian packages share this summary; each has its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test whether a KVM host merges identical guest memory")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "memhold takes one block of N GiB (10 by default), writes the same byte\n"
       "into every byte of it, so that every page is resident and every page is\n"
       "identical, and holds it until Enter is pressed.\n"
       "\n"
       "Run it inside a virtual machine to see whether the host merges identical\n"
       "guest memory (same-page merging, such as KSM on a Linux KVM host), how\n"
       "much and how fast: while the block is held, the host's page-sharing\n"
       "counters grow by N x 262144 pages.\n"
       "\n"
       "memhold-probe gives the answer from inside the guest, without access to\n"
       "the host: a write to a page that the host has merged makes the host copy\n"
       "it first, so it takes microseconds instead of nanoseconds. The probe\n"
       "times such writes to identical pages and to unique ones, and says\n"
       "MERGED or NOT MERGED.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(programs memhold memhold-probe)
set(generated ${PROJECT_BINARY_DIR}/packaging)
foreach(page memhold memhold-probe memhold-host-check memhold-ksm-watch memhold-ksm-estimate)
  configure_file(man/${page}.1.in ${generated}/${page}.1 @ONLY)
endforeach()

if(WIN32)
  install(TARGETS ${programs} RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/memhold)

# Debian's machine-readable copyright file: the licence text, each line
# indented by one space, an empty line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
file(WRITE ${generated}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: memhold\n\n"
     "Files: *\nCopyright: 2026 The memhold developers\nLicense: Expat\n${licence}\n")
file(WRITE ${generated}/changelog
     "memhold (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${MEMHOLD_MAINTAINER}  ${MEMHOLD_RELEASE_DATE}\n")

# Compressed as Debian wants them, without a time stamp.
set(compressed)
foreach(name memhold.1 memhold-probe.1 memhold-host-check.1 memhold-ksm-watch.1
             memhold-ksm-estimate.1 changelog)
  add_custom_command(OUTPUT ${generated}/${name}.gz
                     COMMAND gzip -9n -c ${generated}/${name} > ${generated}/${name}.gz
                     DEPENDS ${generated}/${name} VERBATIM)
  list(APPEND compressed ${generated}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

# What every installation holds.
install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT system)
install(FILES ${generated}/memhold.1.gz ${generated}/memhold-probe.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT system)
install(FILES ${generated}/copyright ${generated}/changelog.gz DESTINATION ${docdir}
        COMPONENT system)
if(NOT MEMHOLD_STATIC)
  return()
endif()

# What one kind of package holds besides; cpack reads cpack-generator.cmake
# for each kind and picks these parts.
install(FILES cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME memhold COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/memhold COMPONENT rpm
        EXCLUDE_FROM_ALL)
install(TARGETS ${programs} RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
# The host's tools, in a package of their own beside the guests' one, under
# names that no other software uses; the arm64 build makes none, it comes
# with the x86-64 build's. The compiled ones are linked to the host's
# libraries: the package names them (dpkg-shlibdeps, rpm's own).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_MEMHOLD_HOST_TOOLS OFF)
elseif(TARGET memhold-ksm-estimate)
  set(CPACK_MEMHOLD_HOST_TOOLS ON)
else()
  message(STATUS "The memhold-host package left out: it needs memhold-ksm-estimate")
  set(CPACK_MEMHOLD_HOST_TOOLS OFF)
endif()
install(PROGRAMS host/host-check DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME memhold-host-check
        COMPONENT host EXCLUDE_FROM_ALL)
if(CPACK_MEMHOLD_HOST_TOOLS)
  install(TARGETS memhold-ksm-watch memhold-ksm-estimate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT host EXCLUDE_FROM_ALL)
endif()
foreach(tool host-check ksm-watch ksm-estimate)
  install(FILES ${generated}/memhold-${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT host EXCLUDE_FROM_ALL)
endforeach()
# A timer that writes ksm-watch's metrics for node_exporter every minute,
# installed but not enabled.
install(FILES host/systemd/memhold-ksm-watch.service host/systemd/memhold-ksm-watch.timer
        DESTINATION lib/systemd/system COMPONENT host EXCLUDE_FROM_ALL)
# Prometheus's alerting rules on those metrics, for rule_files.
install(FILES host/prometheus/memhold-ksm.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/memhold-host
        COMPONENT host EXCLUDE_FROM_ALL)
install(FILES ${generated}/copyright ${generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/memhold-host COMPONENT host EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/memhold-host
        COMPONENT host-rpm EXCLUDE_FROM_ALL)
install(FILES ${generated}/memhold.1 ${generated}/memhold-probe.1 README.md LICENSE DESTINATION .
        COMPONENT archive EXCLUDE_FROM_ALL)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-generator.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Two packages: memhold for guests, memhold-host for hosts.
foreach(part SYSTEM DEB RPM)
  set(CPACK_COMPONENT_${part}_GROUP guest)
endforeach()
foreach(part HOST HOST-RPM)
  set(CPACK_COMPONENT_${part}_GROUP host)
endforeach()
string(CONCAT host_description
       "The host's side of memhold. memhold-host-check boots small QEMU guests\n"
       "from the host's own kernel, each holding a memhold block, and reports\n"
       "whether, how much and how fast the host's same-page merging (KSM)\n"
       "merges them. memhold-ksm-watch shows the host's merging counters and,\n"
       "guest by guest and by the name given on QEMU's command line, the pages\n"
       "merged and the memory saved, also as metrics for Prometheus's node\n"
       "exporter, with a systemd timer that writes them every minute.\n"
       "memhold-ksm-estimate tells what merging would save, VM by VM, before it\n"
       "runs: it reads and hashes the guests' resident memory, which they do not\n"
       "notice.")
set(host_summary "check and watch a KVM host's same-page merging of guest memory")

set(CPACK_GENERATOR DEB RPM TGZ)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
endif()
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_GUEST_PACKAGE_NAME memhold)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME memhold-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS
    "memhold (= ${PROJECT_VERSION}), python3, qemu-system-x86, busybox-static, cpio")
set(CPACK_DEBIAN_GUEST_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_HOST_DESCRIPTION "${host_description}")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_GUEST_PACKAGE_NAME memhold)
set(CPACK_RPM_GUEST_USER_FILELIST "%license /usr/share/licenses/memhold/LICENSE")
set(CPACK_RPM_HOST_PACKAGE_NAME memhold-host)
set(CPACK_RPM_HOST_PACKAGE_SUMMARY "${host_summary}")
set(CPACK_RPM_HOST_PACKAGE_DESCRIPTION "${host_description}")
set(CPACK_RPM_HOST_USER_FILELIST "%license /usr/share/licenses/memhold-host/LICENSE")
# QEMU and Python by the files the tools run, which each distribution's own
# package provides (qemu-system-x86-core on Fedora, qemu-x86 on openSUSE);
# busybox and cpio bear those names everywhere.
set(CPACK_RPM_HOST_PACKAGE_REQUIRES
    "memhold = ${PROJECT_VERSION}, /usr/bin/python3, /usr/bin/qemu-system-x86_64, busybox, cpio")
# Build-id links serve debuggers of a distribution's own dynamic binaries,
# not two static programs: the .rpm holds what the .deb holds.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/licenses /usr/lib/systemd /usr/lib/systemd/system)
include(CPack)
