# SPDX-License-Identifier: MIT
# Install, consumer, command-line tool and Python binding tests.  Included
# from tests/CMakeLists.txt.

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  # The interpreter itself, not a wrapper script (pyenv's shims are bash
  # scripts, which crash with the ThreadSanitizer runtime preloaded).
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE _tav_python_exe OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _tav_rc)
  if(NOT _tav_rc EQUAL 0 OR NOT EXISTS "${_tav_python_exe}")
    set(_tav_python_exe ${Python3_EXECUTABLE})
  endif()
endif()

# The sanitizer runtime that an uninstrumented interpreter must preload to
# load an instrumented library.
set(_tav_preload "")
if(VELMORA_TAVRIN_SANITIZE STREQUAL "address")
  set(_tav_runtime libasan.so)
elseif(VELMORA_TAVRIN_SANITIZE STREQUAL "thread")
  set(_tav_runtime libtsan.so)
endif()
if(DEFINED _tav_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_tav_runtime}
    OUTPUT_VARIABLE _tav_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_tav_runtime_path}" AND EXISTS "${_tav_runtime_path}")
    set(_tav_preload "LD_PRELOAD=${_tav_runtime_path}")
  endif()
endif()
# Python's own allocations at exit are no leaks of ours.
set(_tav_python_env PYTHONDONTWRITEBYTECODE=1 ${_tav_preload} ASAN_OPTIONS=detect_leaks=0)

if(VELMORA_TAVRIN_INSTALL AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  if(TARGET tavrin)
    set(_tav_have_tool 1)
  else()
    set(_tav_have_tool 0)
  endif()
  add_test(NAME install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh install)
  set_tests_properties(install PROPERTIES TIMEOUT 600 ENVIRONMENT
    "TAV_BUILD_DIR=${PROJECT_BINARY_DIR};TAV_LIBDIR=${CMAKE_INSTALL_LIBDIR};TAV_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR};TAV_BINDIR=${CMAKE_INSTALL_BINDIR};TAV_VERSION=${PROJECT_VERSION};TAV_SOVERSION=${PROJECT_VERSION_MAJOR};TAV_SANITIZE=${VELMORA_TAVRIN_SANITIZE};TAV_HAVE_TOOL=${_tav_have_tool};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};CMAKE=${CMAKE_COMMAND}")
endif()

# What scripts/setup.sh run and test would install on each Debian release,
# with apt and dpkg stood in for.
add_test(NAME setup_split COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_setup.sh)
set_tests_properties(setup_split PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 ENVIRONMENT
  "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
# The README and docs/ as written: the versions they name, the README's apt
# block on each release.
add_test(NAME readme COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_readme.sh)
set_tests_properties(readme PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 ENVIRONMENT
  "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAV_VERSION=${PROJECT_VERSION}")
# How scripts/setup.sh on Debian 12 finds the Debian archive in each apt layout,
# and what it says when it cannot (a private apt directory per case, apt-get
# update stood in for; Debian 12 named by an os-release of its own, so the
# cases run on any release).
add_test(NAME setup_apt_layouts COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_apt_layouts.sh)
set_tests_properties(setup_apt_layouts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 ENVIRONMENT
  "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

add_test(NAME install_subproject COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh subproject)
set_tests_properties(install_subproject PROPERTIES TIMEOUT 600 ENVIRONMENT
  "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};CMAKE=${CMAKE_COMMAND}")

if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: the tool and Python binding tests are left out")
  return()
endif()

if(TARGET tavrin)
  add_test(NAME tavrin_tool COMMAND ${_tav_python_exe} -m unittest -v test_tavrin
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tools)
  set_tests_properties(tavrin_tool PROPERTIES TIMEOUT 600 ENVIRONMENT
    "TAVRIN=$<TARGET_FILE:tavrin>;TAVRIN_VERSION=${PROJECT_VERSION};TAV_FAKE_INHIBIT=$<TARGET_FILE:tav_fake_inhibit>;TAV_REPORT_FAIL=$<TARGET_FILE:tav_report_fail>;TAV_REPORT_UNCONFIRMED=$<TARGET_FILE:tav_report_unconfirmed>;TAV_REPORT_POWER=$<TARGET_FILE:tav_report_power>;PYTHONDONTWRITEBYTECODE=1")
  # The README's run.sh and install steps for real, as root in a user's clone
  # and as that user (a build of its own: the plain build only).
  if(VELMORA_TAVRIN_SANITIZE STREQUAL "")
    add_test(NAME run_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_run_install.sh)
    set_tests_properties(run_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 COST 30 ENVIRONMENT
      "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  # scripts/run.sh started from another directory (cmake and setup.sh stood in for).
  add_test(NAME run_elsewhere COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_run.sh)
  set_tests_properties(run_elsewhere PROPERTIES TIMEOUT 60 ENVIRONMENT
    "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVRIN=$<TARGET_FILE:tavrin>")
endif()

set(_tav_binding_dir ${PROJECT_SOURCE_DIR}/bindings/python)
# The preload goes through "cmake -E env" to the interpreter alone, not to the
# dbus-daemon and logind that with-logind.sh starts.
set(_tav_python ${CMAKE_COMMAND} -E env ${_tav_python_env} ${_tav_python_exe})
add_test(NAME python COMMAND ${_tav_python} test_velmora_tavrin.py -v WORKING_DIRECTORY ${_tav_binding_dir})
set_tests_properties(python PROPERTIES TIMEOUT 300 ENVIRONMENT
  "VELMORA_TAVRIN_LIBRARY=$<TARGET_FILE:velmora_tavrin>;TAV_VERSION=${PROJECT_VERSION}")

# The same tests against a private dbus-daemon and systemd-logind: once with
# no bus (stub), once with logind (77: not available here).
add_test(NAME python_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/with-logind.sh ${_tav_python} test_velmora_tavrin.py -v
  WORKING_DIRECTORY ${_tav_binding_dir})
set_tests_properties(python_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
  ENVIRONMENT "VELMORA_TAVRIN_LIBRARY=$<TARGET_FILE:velmora_tavrin>")

# The Python package installed with pip into a fresh venv against an installed
# prefix.  Slow and about packaging only, so in the plain build alone.
if(VELMORA_TAVRIN_INSTALL AND VELMORA_TAVRIN_SANITIZE STREQUAL "" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  add_test(NAME python_venv COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_python.sh)
  set_tests_properties(python_venv PROPERTIES TIMEOUT 600 ENVIRONMENT
    "TAV_BUILD_DIR=${PROJECT_BINARY_DIR};TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAV_LIBDIR=${CMAKE_INSTALL_LIBDIR};TAV_VERSION=${PROJECT_VERSION};PYTHON=${_tav_python_exe};CMAKE=${CMAKE_COMMAND}")
endif()

# The Debian packages: built from a fresh tree, checked with lintian, and
# used from an extracted root.  Plain build only (it builds a tree of its own).
if(VELMORA_TAVRIN_INSTALL AND VELMORA_TAVRIN_SANITIZE STREQUAL "" AND TARGET tavrin)
  add_test(NAME debian_packages COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deb/check_debs.sh)
  set_tests_properties(debian_packages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT
    "TAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAV_VERSION=${PROJECT_VERSION};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND}")
endif()
