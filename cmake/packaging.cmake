# Installation and release packages, all from this project's version:
#   Linux:          `cmake --install` puts the programs, their man pages, the
#                   licence and the changelog under the prefix
#   MEMHOLD_STATIC: .debs and .rpms of the static programs, which need no C
#                   library of any version and so install on every release in
#                   use (memhold for guests, memhold-ksm-tools and
#                   memhold-host-check for hosts), and
#                   memhold-<version>-linux-<processor>.tar.gz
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
foreach(page memhold memhold-probe memhold-host-check memhold-ksm-watch memhold-ksm-estimate
             memhold-ksm-place memhold-ksm-governor)
  configure_file(man/${page}.1.in ${generated}/${page}.1 @ONLY)
endforeach()
configure_file(man/memhold-ksm-fingerprint.5.in ${generated}/memhold-ksm-fingerprint.5 @ONLY)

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
             memhold-ksm-estimate.1 memhold-ksm-place.1 memhold-ksm-governor.1
             memhold-ksm-fingerprint.5 changelog)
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
install(FILES ${generated}/memhold.1 ${generated}/memhold-probe.1 README.md LICENSE DESTINATION .
        COMPONENT archive EXCLUDE_FROM_ALL)

# The host's tools, in two packages beside the guests' one, under names that
# no other software uses, for x86-64 and arm64 alike:
#   memhold-ksm-tools: memhold-ksm-watch and memhold-ksm-estimate, static, and
#                      the systemd units of the watch and of the fingerprint;
#                      they need nothing but the kernel, so the package
#                      requires nothing
#   memhold-host-check: host-check and its guests' first process; it requires
#                      Python 3, QEMU, and the other two packages
# Both take the place of memhold-host, which held all three tools.
if(TARGET memhold-ksm-estimate AND TARGET memhold-init)
  set(CPACK_MEMHOLD_HOST_TOOLS ON)
else()
  message(STATUS "The host packages left out: they need memhold-ksm-estimate")
  set(CPACK_MEMHOLD_HOST_TOOLS OFF)
endif()
if(CPACK_MEMHOLD_HOST_TOOLS)
  install(TARGETS memhold-ksm-watch memhold-ksm-estimate memhold-ksm-place memhold-ksm-governor
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ksm EXCLUDE_FROM_ALL)
  install(TARGETS memhold-ksm-watch memhold-ksm-estimate memhold-ksm-place memhold-ksm-governor
          RUNTIME DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  install(FILES ${generated}/memhold-ksm-watch.1 ${generated}/memhold-ksm-estimate.1
                ${generated}/memhold-ksm-place.1 ${generated}/memhold-ksm-governor.1
                ${generated}/memhold-ksm-fingerprint.5
          DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  install(TARGETS memhold-init RUNTIME DESTINATION lib/memhold COMPONENT check EXCLUDE_FROM_ALL)
endif()
foreach(tool ksm-watch ksm-estimate ksm-place ksm-governor)
  install(FILES ${generated}/memhold-${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ksm EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${generated}/memhold-ksm-fingerprint.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
        COMPONENT ksm EXCLUDE_FROM_ALL)
install(PROGRAMS host/host-check DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME memhold-host-check
        COMPONENT check EXCLUDE_FROM_ALL)
install(FILES ${generated}/memhold-host-check.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT check EXCLUDE_FROM_ALL)
# Timers, installed but not enabled: one writes ksm-watch's metrics for
# node_exporter every minute, one the host's fingerprint once a day (in
# /var/lib/memhold-ksm, made by systemd). The governor's service, installed
# but not enabled either.
install(FILES host/systemd/memhold-ksm-watch.service host/systemd/memhold-ksm-watch.timer
              host/systemd/memhold-ksm-fingerprint.service host/systemd/memhold-ksm-fingerprint.timer
              host/systemd/memhold-ksm-governor.service
        DESTINATION lib/systemd/system COMPONENT ksm EXCLUDE_FROM_ALL)
foreach(part ksm check)
  if(part STREQUAL "ksm")
    set(package memhold-ksm-tools)
  else()
    set(package memhold-host-check)
  endif()
  install(FILES ${generated}/copyright ${generated}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${part} EXCLUDE_FROM_ALL)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${package}
          COMPONENT ${part}-rpm EXCLUDE_FROM_ALL)
  file(WRITE ${generated}/lintian-${package}
       "# Static on purpose: the host programs are meant for every distribution\n"
       "# release in use, whatever the version of its C library.\n")
  install(FILES ${generated}/lintian-${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${part}-deb EXCLUDE_FROM_ALL)
endforeach()
# Prometheus's alerting rules on the watch's metrics, for rule_files.
install(FILES host/prometheus/memhold-ksm.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/memhold-ksm-tools COMPONENT ksm EXCLUDE_FROM_ALL)
file(APPEND ${generated}/lintian-memhold-ksm-tools
     "memhold-ksm-tools: statically-linked-binary [usr/bin/memhold-ksm-estimate]\n"
     "memhold-ksm-tools: statically-linked-binary [usr/bin/memhold-ksm-governor]\n"
     "memhold-ksm-tools: statically-linked-binary [usr/bin/memhold-ksm-place]\n"
     "memhold-ksm-tools: statically-linked-binary [usr/bin/memhold-ksm-watch]\n")
file(APPEND ${generated}/lintian-memhold-host-check
     "memhold-host-check: statically-linked-binary [usr/lib/memhold/memhold-init]\n")

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-generator.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Three packages: memhold for guests; memhold-ksm-tools and memhold-host-check
# for hosts.
foreach(part SYSTEM DEB RPM)
  set(CPACK_COMPONENT_${part}_GROUP guest)
endforeach()
foreach(part KSM KSM-DEB KSM-RPM)
  set(CPACK_COMPONENT_${part}_GROUP ksm-tools)
endforeach()
foreach(part CHECK CHECK-DEB CHECK-RPM)
  set(CPACK_COMPONENT_${part}_GROUP host-check)
endforeach()
string(CONCAT ksm_description
       "The host's side of memhold, without QEMU. memhold-ksm-watch shows the\n"
       "host's merging counters and, guest by guest and by the name given on\n"
       "QEMU's command line, the pages merged and the memory saved, also as\n"
       "metrics for Prometheus's node exporter, with a systemd timer that\n"
       "writes them every minute. memhold-ksm-estimate tells what merging would\n"
       "save, VM by VM, before it runs: it reads and hashes the guests' resident\n"
       "memory. It writes nothing, but each page it reads is marked referenced,\n"
       "as any access marks it. A second timer has it write the host's\n"
       "fingerprint once a day. memhold-ksm-place reads the fingerprints of a\n"
       "fleet's hosts and tells where each VM should live. All are statically\n"
       "linked: they need nothing but the kernel.")
string(CONCAT check_description
       "memhold-host-check boots small QEMU guests from the host's own kernel,\n"
       "each holding a memhold block, and reports whether, how much and how fast\n"
       "the host's same-page merging (KSM) merges them. It finds QEMU under the\n"
       "name that the distribution gives it, qemu-kvm included.")
set(ksm_summary "watch and estimate a KVM host's same-page merging of guest memory")
set(check_summary "check that a KVM host merges identical guest memory")

set(CPACK_GENERATOR DEB RPM TGZ)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
  # QEMU for arm64 guests: Debian's and Ubuntu's, Fedora's, openSUSE's.
  set(qemu_deb qemu-system-arm)
  set(qemu_rpm "qemu-system-aarch64-core or qemu-arm")
else()
  set(qemu_deb qemu-system-x86)
  set(qemu_rpm "qemu-system-x86-core or qemu-x86")
endif()
set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_GUEST_PACKAGE_NAME memhold)
set(CPACK_DEBIAN_GUEST_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_KSM-TOOLS_PACKAGE_NAME memhold-ksm-tools)
set(CPACK_DEBIAN_KSM-TOOLS_DESCRIPTION "${ksm_description}")
set(CPACK_DEBIAN_HOST-CHECK_PACKAGE_NAME memhold-host-check)
set(CPACK_DEBIAN_HOST-CHECK_DESCRIPTION "${check_description}")
# Either QEMU: the upstream name's package, or the one that provides qemu-kvm.
set(CPACK_DEBIAN_HOST-CHECK_PACKAGE_DEPENDS
    "memhold (= ${PROJECT_VERSION}), memhold-ksm-tools (= ${PROJECT_VERSION}), python3, ${qemu_deb} | qemu-kvm")
# Upgrades from memhold-host, which held the three host tools: each new
# package takes its files over and has it removed. Neither provides it: apt
# would take one's Breaks for a break of the other.
foreach(group KSM-TOOLS HOST-CHECK)
  set(CPACK_DEBIAN_${group}_PACKAGE_REPLACES "memhold-host (<= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_${group}_PACKAGE_BREAKS "memhold-host (<= ${PROJECT_VERSION})")
endforeach()
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_GUEST_PACKAGE_NAME memhold)
set(CPACK_RPM_GUEST_USER_FILELIST "%license /usr/share/licenses/memhold/LICENSE")
set(CPACK_RPM_KSM-TOOLS_PACKAGE_NAME memhold-ksm-tools)
set(CPACK_RPM_KSM-TOOLS_PACKAGE_SUMMARY "${ksm_summary}")
set(CPACK_RPM_KSM-TOOLS_PACKAGE_DESCRIPTION "${ksm_description}")
set(CPACK_RPM_KSM-TOOLS_USER_FILELIST "%license /usr/share/licenses/memhold-ksm-tools/LICENSE")
set(CPACK_RPM_HOST-CHECK_PACKAGE_NAME memhold-host-check)
set(CPACK_RPM_HOST-CHECK_PACKAGE_SUMMARY "${check_summary}")
set(CPACK_RPM_HOST-CHECK_PACKAGE_DESCRIPTION "${check_description}")
set(CPACK_RPM_HOST-CHECK_USER_FILELIST "%license /usr/share/licenses/memhold-host-check/LICENSE")
# Python by the file that host-check runs; QEMU by a rich dependency on the
# packages that hold it: RHEL's and its rebuilds' (qemu-kvm), Fedora's,
# openSUSE's.
set(CPACK_RPM_HOST-CHECK_PACKAGE_REQUIRES
    "memhold = ${PROJECT_VERSION}, memhold-ksm-tools = ${PROJECT_VERSION}, /usr/bin/python3, (qemu-kvm or ${qemu_rpm})")
foreach(group KSM-TOOLS HOST-CHECK)
  set(CPACK_RPM_${group}_PACKAGE_OBSOLETES "memhold-host <= ${PROJECT_VERSION}")
endforeach()
# Build-id links serve debuggers of a distribution's own dynamic binaries,
# not static programs: the .rpm holds what the .deb holds.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/licenses /usr/lib/systemd /usr/lib/systemd/system)
include(CPack)
