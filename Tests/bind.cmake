# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# QVK.QVKHelpers (kit/QVKNative.cs) as engines use it, from the installed copy: the build
# installed under a stage, and a C# program (Tests/bind/BindCases.cs, WrapperCases.cs, with
# the set of broken LSL string types that the library's tests bind too, fixtures/BrokenTypes.cs)
# built against the assembly installed there (Tests/bind/stage.sh, the fixture of every
# test here); one case per process, run under the stock `mono` launcher and inside a
# native host that embeds the runtime (Tests/bind/host.c).
find_program(QVK_MONO_LAUNCHER mono REQUIRED)
set(QVK_BIND_DIR ${CMAKE_CURRENT_BINARY_DIR}/bind)
set(QVK_BIND_STAGE ${QVK_BIND_DIR}/stage)
set(QVK_BIND_CASES ${QVK_BIND_STAGE}/cases/BindCases.exe)
set(QVK_BIND_LIBDIR ${QVK_BIND_STAGE}/root${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
add_test(NAME Bind.InstalledCopy
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bind/stage.sh ${CMAKE_BINARY_DIR} ${QVK_BIND_STAGE} ${CMAKE_COMMAND}
          ${PKG_CONFIG_EXECUTABLE} ${MCS} "${QVK_MCS_WARNINGS}" ${CMAKE_CURRENT_SOURCE_DIR}/bind/BindTypes.cs
          ${CMAKE_CURRENT_SOURCE_DIR}/bind/BindCases.cs ${CMAKE_CURRENT_SOURCE_DIR}/bind/WrapperCases.cs
          ${CMAKE_CURRENT_SOURCE_DIR}/bind/FirstCallCases.cs ${CMAKE_CURRENT_SOURCE_DIR}/bind/CaptureCases.cs
          ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BrokenTypes.cs)
set_tests_properties(Bind.InstalledCopy PROPERTIES FIXTURES_SETUP qvk_bind_stage)
# What no case may print: the runtime's banner for an internal call it cannot resolve, the
# library's listing, or a result of the stand-ins' functions.
set(QVK_BIND_NEVER "cant resolve internal call;out of sync;QVKHelperInitialize\\*;GetTid gave")

# Stand-ins for the library: every entry point with results no real call gives, and one
# without those of QVK_STUB_LACKS, which the cases and test_binding.cpp are given to expect
# in the refusals (in the library's order, as the refusals name them).
set(QVK_STUB_LACKS GetAffinity SetAffinity)
add_library(qvk_bind_stub SHARED bind/stub.c)
add_library(qvk_bind_stub_partial SHARED bind/stub.c)
list(TRANSFORM QVK_STUB_LACKS PREPEND QVK_STUB_WITHOUT_ OUTPUT_VARIABLE stub_switches)
target_compile_definitions(qvk_bind_stub_partial PRIVATE ${stub_switches})
list(JOIN QVK_STUB_LACKS "," stub_lacks)
list(JOIN QVK_STUB_LACKS ", " stub_lacks_text)
target_compile_definitions(qvk_tests PRIVATE QVK_STUB_LACKS="${stub_lacks_text}"
                           QVK_STUB_FILE="$<TARGET_FILE:qvk_bind_stub>"
                           QVK_STUB_PARTIAL_FILE="$<TARGET_FILE:qvk_bind_stub_partial>")
# A copy of the library at another path: the same code, but another library to the loader.
set(QVK_BIND_COPY ${QVK_BIND_DIR}/copy/libqvkhelpers.so.1)
add_custom_command(
  OUTPUT ${QVK_BIND_COPY}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qvkhelpers> ${QVK_BIND_COPY}
  DEPENDS qvkhelpers
  COMMENT "a copy of the library for Bind's cases")
add_custom_target(qvk_bind_copy ALL DEPENDS ${QVK_BIND_COPY})

# The host links the runtime and GLib, as the C hosts of examples/ do, GLib kept although the
# host calls nothing of it (one item, so that CMake cannot move GLib out from between the
# two flags); the private host only compiles against the runtime's headers and loads it
# with dlopen(RTLD_LOCAL).
add_executable(qvk_bind_host bind/host.c)
target_link_libraries(qvk_bind_host PRIVATE qvkbind PkgConfig::MONO PkgConfig::GLIB
                      "-Wl,--push-state,--no-as-needed,-lglib-2.0,--pop-state")
add_executable(qvk_bind_private_host bind/host.c)
target_compile_definitions(qvk_bind_private_host PRIVATE QVK_PRIVATE_RUNTIME)
target_include_directories(qvk_bind_private_host PRIVATE ${MONO_INCLUDE_DIRS})
target_link_libraries(qvk_bind_private_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(qvk_bind_host qvk_bind_copy qvk_bind_stub qvk_bind_stub_partial qvkhelpers)

set(lib ${QVK_BIND_LIBDIR}/libqvkhelpers.so.1)
set(file ${QVK_BIND_LIBDIR}/libqvkhelpers.so.${PROJECT_VERSION})
set(stub $<TARGET_FILE:qvk_bind_stub>)
set(partial $<TARGET_FILE:qvk_bind_stub_partial>)

# Usage: qvk_bind_test(NAME ENVIRONMENT COMMAND...): a case that needs the stage.
function(qvk_bind_test name env)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" FIXTURES_REQUIRED qvk_bind_stage
                       FAIL_REGULAR_EXPRESSION "${QVK_BIND_NEVER}")
endfunction()

# Each case under both: NAME, then the case's arguments. Bind(null) finds the installed
# soname through LD_LIBRARY_PATH, as an engine run with the package under a prefix does.
set(bind_cases
  "MissingLibrary|missing-library|${lib}"
  "LibraryWithoutTwoEntryPoints|missing-entry-points|${partial}|${stub_lacks}|${lib}"
  "TwicePublic|twice|public|${lib}|${file}|${QVK_BIND_COPY}|${stub}"
  "TwiceRaw|twice|raw|${lib}|${file}|${QVK_BIND_COPY}|${stub}"
  "FromASecondDomainThatGoes|from-second-domain|raw|${lib}|${stub}"
  "NothingBoundAfterAFailure|unbound-after-failure|${partial}"
  "WrappersBeforeBind|before-bind|default"
  "InitializeChecksTheTypeAndKeepsTheListing|initialize-checks|${lib}"
  "StringDelimiters|string-delimiters|${lib}"
  "FreshDomainsFirstSplit.Public|fresh-domain|public|${lib}"
  "FreshDomainsFirstSplit.Raw|fresh-domain|raw|${lib}"
  "AbortsInAFreshDomainsFirstCalls.Public|abort-sweep|public|${lib}"
  "AbortsInAFreshDomainsFirstCalls.Raw|abort-sweep|raw|${lib}")
foreach(entry ${bind_cases})
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry name)
  qvk_bind_test(Bind.Launcher.${name} "${QVK_TEST_ENV};${QVK_LAUNCHER_ENV};LD_LIBRARY_PATH=${QVK_BIND_LIBDIR}"
                ${QVK_MONO_LAUNCHER} ${QVK_BIND_CASES} ${entry})
  qvk_bind_test(Bind.EmbeddingHost.${name} "${QVK_TEST_ENV};LD_LIBRARY_PATH=${QVK_BIND_LIBDIR}"
                $<TARGET_FILE:qvk_bind_host> ${QVK_BIND_CASES} ${entry})
endforeach()

# The abort sweeps (some 7 s each, 14 under ASan) test the kit's code, the same in every
# build: the normal suite runs them, and AddressSanitizer's the embedding host's, whose
# host and runtime start are instrumented too, to check the library's frames that aborts
# unwind. Not in the embedding host of the Boehm build, whose runtime deadlocks when one
# thread aborts another (Tests/CMakeLists.txt).
foreach(mode Public Raw)
  set_tests_properties(Bind.Launcher.AbortsInAFreshDomainsFirstCalls.${mode} PROPERTIES LABELS normal-only)
  set_tests_properties(Bind.EmbeddingHost.AbortsInAFreshDomainsFirstCalls.${mode} PROPERTIES LABELS normal-and-asan)
  if(QVK_MONO_PKG STREQUAL "monoboehm-2")
    set_tests_properties(Bind.EmbeddingHost.AbortsInAFreshDomainsFirstCalls.${mode} PROPERTIES DISABLED TRUE)
  endif()
endforeach()

# Cases in a host that has bound natively before the program runs: NAME, the host's
# binding (qvkbind, qvkbind allowed to fail, or by hand), its mode and library, then the
# case's arguments.
set(native_cases
  "Qvkbind.Raw|--qvkbind|raw|${lib}|bound-natively|raw|${lib}|${QVK_BIND_COPY}|${stub}"
  "Qvkbind.Public|--qvkbind|public|${lib}|bound-natively|public|${lib}|${QVK_BIND_COPY}|${stub}"
  "Qvkbind.AnotherCopyOfTheLibrary|--qvkbind|raw|${QVK_BIND_COPY}|bound-natively|raw|${QVK_BIND_COPY}|${lib}|${stub}"
  "Qvkbind.NothingBoundWhenEntryPointsAreMissing|--try-qvkbind|raw|${partial}|unbound-after-native-failure|${lib}"
  "ByHand|--register|raw|${lib}|bound-natively|unrecorded|${lib}|${QVK_BIND_COPY}|${stub}"
  "ByHand.WrappersWithoutBind|--register|raw|${lib}|bound-natively-wrappers"
  "Qvkbind.WrappersWithoutBind|--qvkbind|raw|${lib}|bound-natively-wrappers"
  "ByHand.InPart|--register|raw|${partial}|partly-bound|${stub_lacks}|${lib}")
foreach(entry ${native_cases})
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry name)
  list(POP_FRONT entry binding)
  list(POP_FRONT entry mode)
  list(POP_FRONT entry library)
  qvk_bind_test(Bind.BoundNatively.${name} "${QVK_TEST_ENV}"
                $<TARGET_FILE:qvk_bind_host> ${binding} ${mode} ${library} ${QVK_BIND_CASES} ${entry})
endforeach()

qvk_bind_test(Bind.PrivateRuntime.NamesTheRuntimeFunctionsItCannotReach "${QVK_TEST_ENV}"
              $<TARGET_FILE:qvk_bind_private_host> ${QVK_BIND_CASES} private-runtime ${lib})

add_test(NAME Bind.SameResultsAsTheCHost
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bind/same-results.sh ${QVK_MONO_LAUNCHER} $<TARGET_FILE:qvk_bind_host>
          ${QVK_BIND_CASES} ${lib} "${QVK_LAUNCHER_ENV}")
set_tests_properties(Bind.SameResultsAsTheCHost PROPERTIES ENVIRONMENT "${QVK_TEST_ENV}"
                     FIXTURES_REQUIRED qvk_bind_stage)
add_dependencies(qvk_tests qvk_bind_stub qvk_bind_stub_partial)
