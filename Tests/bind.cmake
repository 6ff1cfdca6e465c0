# QVKHelpers.Bind (kit/QVKNative.cs) as engines use it: a C# program compiled
# with mcs (Tests/bind/BindCases.cs), one case per process, run under the stock `mono`
# launcher and inside a native host that embeds the runtime (Tests/bind/host.c).
find_program(QVK_MONO_LAUNCHER mono REQUIRED)
set(QVK_BIND_DIR ${CMAKE_CURRENT_BINARY_DIR}/bind)
set(QVK_BIND_CASES ${QVK_BIND_DIR}/BindCases.exe)
set(bind_sources ${PROJECT_SOURCE_DIR}/kit/QVKNative.cs ${CMAKE_CURRENT_SOURCE_DIR}/bind/BindCases.cs)
add_custom_command(
  OUTPUT ${QVK_BIND_CASES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QVK_BIND_DIR}
  COMMAND ${MCS} -nologo ${QVK_MCS_WARNINGS} -target:exe -out:${QVK_BIND_CASES} ${bind_sources}
  DEPENDS ${bind_sources}
  COMMENT "mcs BindCases.exe")
add_custom_target(qvk_bind_cases ALL DEPENDS ${QVK_BIND_CASES})

# Stand-ins for the library: all five entry points with results no real call gives, and
# one without GetAffinity and SetAffinity.
add_library(qvk_bind_stub SHARED bind/stub.c)
add_library(qvk_bind_stub_partial SHARED bind/stub.c)
target_compile_definitions(qvk_bind_stub_partial PRIVATE QVK_STUB_WITHOUT_AFFINITY)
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
add_dependencies(qvk_bind_host qvk_bind_cases qvk_bind_copy qvk_bind_stub qvk_bind_stub_partial qvkhelpers)

set(lib $<TARGET_FILE_DIR:qvkhelpers>/libqvkhelpers.so.1)
set(stub $<TARGET_FILE:qvk_bind_stub>)
set(partial $<TARGET_FILE:qvk_bind_stub_partial>)
# Each case under both: NAME, then the case's arguments.
set(bind_cases
  "MissingLibrary|missing-library|${lib}"
  "LibraryWithoutTwoEntryPoints|missing-entry-points|${partial}|${lib}"
  "TwicePublic|twice|public|${lib}|$<TARGET_FILE:qvkhelpers>|${QVK_BIND_COPY}|${stub}"
  "TwiceRaw|twice|raw|${lib}|$<TARGET_FILE:qvkhelpers>|${QVK_BIND_COPY}|${stub}"
  "FromASecondDomainThatGoes|from-second-domain|raw|${lib}|${stub}"
  "NothingBoundAfterAFailure|unbound-after-failure|${partial}")
foreach(entry ${bind_cases})
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry name)
  foreach(runner Launcher EmbeddingHost)
    if(runner STREQUAL "Launcher")
      set(command ${QVK_MONO_LAUNCHER} ${QVK_BIND_CASES} ${entry})
      set(env "${QVK_TEST_ENV};${QVK_LAUNCHER_ENV}")
    else()
      set(command $<TARGET_FILE:qvk_bind_host> ${QVK_BIND_CASES} ${entry})
      set(env "${QVK_TEST_ENV}")
    endif()
    add_test(NAME Bind.${runner}.${name} COMMAND ${command})
    set_tests_properties(Bind.${runner}.${name} PROPERTIES ENVIRONMENT "${env}")
    if(name STREQUAL "NothingBoundAfterAFailure")
      # The runtime ends the process when it cannot resolve the call: it must not have
      # reached the stand-in's GetTid, which a half-done binding would have registered.
      set_tests_properties(Bind.${runner}.${name} PROPERTIES
        PASS_REGULAR_EXPRESSION "cant resolve internal call to \"QVK.Native::GetTid\""
        FAIL_REGULAR_EXPRESSION "GetTid gave")
    endif()
  endforeach()
endforeach()

add_test(NAME Bind.PrivateRuntime.NamesTheRuntimeFunctionsItCannotReach
  COMMAND qvk_bind_private_host ${QVK_BIND_CASES} private-runtime ${lib})
set_tests_properties(Bind.PrivateRuntime.NamesTheRuntimeFunctionsItCannotReach PROPERTIES
  ENVIRONMENT "${QVK_TEST_ENV}")

add_test(NAME Bind.SameResultsAsTheCHost
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bind/same-results.sh ${QVK_MONO_LAUNCHER} $<TARGET_FILE:qvk_bind_host>
          ${QVK_BIND_CASES} ${lib} "${QVK_LAUNCHER_ENV}")
set_tests_properties(Bind.SameResultsAsTheCHost PROPERTIES ENVIRONMENT "${QVK_TEST_ENV}")
