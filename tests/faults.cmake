# SPDX-License-Identifier: MIT
# Fault injection, host fates and leak checks; included from CMakeLists.txt.

# The real platform layer with faults injected through the tav_sys seam, and
# hosts that exec, fork or are killed while holding.
tav_test(tav_fault_tests SOURCES platform/test_faults.cpp LIBS velmora_tavrin_static)
add_test(NAME faults COMMAND tav_fault_tests)

# 1,000 cycles per mode against the hold core and the fake platform layer in
# the fuzz target's fixed world.
tav_test(tav_leak_tests SOURCES core/test_leaks.cpp LIBS tav_core)
add_test(NAME leaks COMMAND tav_leak_tests)

# Fewer cycles against the real platform layer (stub and stand-in inhibitor).
tav_test(tav_leak_real_tests SOURCES core/test_leaks.cpp LIBS velmora_tavrin_static)
target_compile_definitions(tav_leak_real_tests PRIVATE TAV_LEAKS_REAL)
add_test(NAME leaks_real COMMAND tav_leak_real_tests)
