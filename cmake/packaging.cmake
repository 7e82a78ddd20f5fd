# SPDX-License-Identifier: MIT
# Debian packages through CPack, one per install component:
#   lib  -> libvelmora-tavrin0      the shared library
#   dev  -> libvelmora-tavrin-dev   header, .so link, .pc file, CMake package
#   tool -> tavrin                  the tool, its man page and completions
# Configure with -DCMAKE_INSTALL_PREFIX=/usr (so that the library goes to the
# multiarch directory), build, then run "cpack -G DEB" in the build tree.
# Included from the top-level CMakeLists.txt after the install rules.

set(VELMORA_TAVRIN_DEB_MAINTAINER "velmora_tavrin developers <velmora-tavrin@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(_tav_deb_source velmora-tavrin)
set(_tav_deb_release 1)
set(_tav_deb_version ${PROJECT_VERSION}-${_tav_deb_release})
set(_tav_deb_lib libvelmora-tavrin${PROJECT_VERSION_MAJOR})
set(_tav_deb_names lib ${_tav_deb_lib} dev libvelmora-tavrin-dev tool tavrin)

# Each package carries its copyright file and a gzip -9n changelog in
# /usr/share/doc/PACKAGE.  EXCLUDE_FROM_ALL keeps them out of a plain
# "cmake --install"; CPack installs each component by name, so they are in.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _tav_license)
# SOURCE_DATE_EPOCH (set in the top CMakeLists.txt) dates it, not the build's day.
string(TIMESTAMP _tav_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_tav_deb_docs ${PROJECT_BINARY_DIR}/debian)
# Fills in template debian/NAME.in as OUT, without its first (licence) line.
function(_tav_deb_configure name out)
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/${name}.in _text)
  string(REGEX REPLACE "^#[^\n]*\n" "" _text "${_text}")
  file(CONFIGURE OUTPUT ${out} CONTENT "${_text}" @ONLY)
endfunction()
_tav_deb_configure(copyright ${_tav_deb_docs}/copyright)
_tav_deb_configure(changelog ${_tav_deb_docs}/changelog.Debian)
find_program(_tav_gzip gzip)
if(_tav_gzip)
  execute_process(COMMAND ${_tav_gzip} -9nf ${_tav_deb_docs}/changelog.Debian)
endif()
while(_tav_deb_names)
  list(POP_FRONT _tav_deb_names _comp _pkg)
  string(TOUPPER ${_comp} _COMP)
  set(CPACK_DEBIAN_${_COMP}_PACKAGE_NAME ${_pkg})
  set(_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg})
  install(FILES ${_tav_deb_docs}/copyright DESTINATION ${_doc} COMPONENT ${_comp} EXCLUDE_FROM_ALL)
  if(EXISTS ${_tav_deb_docs}/changelog.Debian.gz)
    install(FILES ${_tav_deb_docs}/changelog.Debian.gz DESTINATION ${_doc} COMPONENT ${_comp} EXCLUDE_FROM_ALL)
  endif()
endwhile()

set(CPACK_PACKAGE_NAME ${_tav_deb_source})
set(CPACK_PACKAGE_VENDOR "velmora_tavrin developers")
set(CPACK_PACKAGE_CONTACT "${VELMORA_TAVRIN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Empty, so that CPackDeb puts no common first line above each package's own
# synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev)
if(TARGET tavrin)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${_tav_deb_release})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${_tav_deb_source})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on other packages come from the binaries (dpkg-shlibdeps);
# between these packages, from the component dependencies, as the exact
# version ("= 0.2.0-1").
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The tool's own library is not installed yet: dpkg-shlibdeps finds it in the
# build tree (and leaves it to the component dependency).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
# A shlibs file for the library (only the lib package has a shared object).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# systemd-inhibit (and logind) make the tool hold; without them it runs in
# stub mode and says so.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS "systemd, libsystemd0")
# libsystemd is loaded at first use (the display part, the logind watch,
# tavrin --list), not linked, so dpkg-shlibdeps does not see it: recommended.
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS libsystemd0)
set(_tav_deb_about "It runs a systemd-inhibit child that holds a logind block inhibitor on
idle and sleep (and the lid switch, when the display is to stay on) for as long
as the host asks: until told, for a time, or while a process lives.")
set(CPACK_DEBIAN_LIB_DESCRIPTION "keep a Linux machine awake while a program asks - shared library
velmora_tavrin is a small library with a plain C interface that keeps the
machine from sleeping while a host program asks it to.
${_tav_deb_about}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "keep a Linux machine awake while a program asks - development files
The C header, the .so link, the pkg-config file and the CMake package of
velmora_tavrin, for building programs that link it.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "keep a Linux machine awake from the command line
tavrin keeps the machine awake until interrupted, for a time, while a process
lives or while a command runs, through the velmora_tavrin library.
${_tav_deb_about}")

include(CPack)
