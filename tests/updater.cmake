pkg_check_modules(VESTORO_UPDATER_TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
set(updater_test_internals ${PROJECT_SOURCE_DIR}/platform/updater/src)
set(updater_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/updater)

# Manifest, version and signature rules (keys and signatures from the minisign tool).
vestoro_add_test(NAME updater_test SOURCES updater_test.cpp
  LIBS vestoro::updater PkgConfig::VESTORO_UPDATER_TEST_SODIUM LABELS unit)
# Whole checks against an HTTPS server on loopback (test CA from openssl).
vestoro_add_test(NAME updater_install_test SOURCES updater_install_test.cpp
  LIBS vestoro::updater PkgConfig::VESTORO_UPDATER_TEST_SODIUM nlohmann_json::nlohmann_json LABELS unit)
foreach(t updater_test updater_install_test)
  target_include_directories(${t} PRIVATE ${updater_test_internals})
  target_compile_definitions(${t} PRIVATE VESTORO_UPDATER_FIXTURES="${updater_fixtures}")
endforeach()

# The GTK question itself, in a virtual display.
if(VESTORO_WITH_GTK AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run-in-display.sh)
  pkg_check_modules(VESTORO_UPDATER_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(updater_dialog_e2e updater_dialog_e2e.cpp)
  target_include_directories(updater_dialog_e2e PRIVATE ${updater_test_internals})
  target_link_libraries(updater_dialog_e2e PRIVATE vestoro::updater PkgConfig::VESTORO_UPDATER_TEST_GTK
    GTest::gtest GTest::gtest_main)
  add_test(NAME updater_dialog_e2e
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run-in-display.sh $<TARGET_FILE:updater_dialog_e2e>)
  set_tests_properties(updater_dialog_e2e PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK display)
endif()

# The update helper against the same server, and fake helpers that misbehave.
vestoro_add_test(NAME updater_helper_test SOURCES updater_helper_test.cpp
  LIBS vestoro::updater PkgConfig::VESTORO_UPDATER_TEST_SODIUM LABELS unit)
target_include_directories(updater_helper_test PRIVATE ${updater_test_internals})
target_compile_definitions(updater_helper_test PRIVATE VESTORO_UPDATER_FIXTURES="${updater_fixtures}")
