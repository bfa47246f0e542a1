get_property(vestoro_vendor_auth_data_file GLOBAL PROPERTY VESTORO_VENDOR_AUTH_DATA_FILE)
vestoro_add_test(NAME authentication_test SOURCES authentication_test.cpp
  LIBS vestoro_app vestoro_window_shell_nodisplay LABELS unit)
target_compile_definitions(authentication_test PRIVATE
  VESTORO_VENDOR_AUTH_DATA_FILE="${vestoro_vendor_auth_data_file}")

# The rules of the build setting, checked by the configure script itself.
set(vestoro_auth_fixtures ${CMAKE_CURRENT_BINARY_DIR}/authentication_fixtures)
string(REPEAT "x" 63 vestoro_auth_63)
file(WRITE ${vestoro_auth_fixtures}/short.bin "${vestoro_auth_63}")
file(WRITE ${vestoro_auth_fixtures}/long.bin "${vestoro_auth_63}xx")
file(WRITE ${vestoro_auth_fixtures}/empty.bin "")
set(vestoro_auth_test_data ${CMAKE_CURRENT_SOURCE_DIR}/data/vendor_auth_data.bin)
# name | setting | test build | expected output (CMake wraps messages at blanks)
set(vestoro_auth_setting_cases
  "release_unset||OFF|VESTORO_VENDOR_AUTH_DATA is not set"
  "test_build_default||ON|vendor authentication data: [^\n]*/tests/data/vendor_auth_data\\.bin"
  "release_set|${vestoro_auth_test_data}|OFF|vendor authentication data: [^\n]*/tests/data/vendor_auth_data\\.bin"
  "size_63|${vestoro_auth_fixtures}/short.bin|ON|holds 63 bytes"
  "size_65|${vestoro_auth_fixtures}/long.bin|OFF|holds 65 bytes"
  "size_0|${vestoro_auth_fixtures}/empty.bin|ON|holds 0 bytes"
  "missing|${vestoro_auth_fixtures}/none.bin|ON|no file at"
  "directory|${vestoro_auth_fixtures}|ON|no file at")
foreach(c IN LISTS vestoro_auth_setting_cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 setting)
  list(GET f 2 test_build)
  list(GET f 3 expected)
  string(REPLACE " " "[ \n]+" expected "${expected}")
  add_test(NAME authentication_data_setting_${name}
    COMMAND ${CMAKE_COMMAND} -DSETTING=${setting} -DTEST_BUILD=${test_build} -DDEFAULT=${vestoro_auth_test_data}
      -P ${PROJECT_SOURCE_DIR}/src/authentication/vendor_auth_data.cmake)
  set_tests_properties(authentication_data_setting_${name} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "${expected}")
endforeach()
