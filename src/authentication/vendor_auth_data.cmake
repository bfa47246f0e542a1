# Resolves the file of vendor authentication data: the build setting
# VESTORO_VENDOR_AUTH_DATA, which test builds may leave empty for the test
# data file. Stops configuration unless the file holds exactly 64 bytes.
#
# Script mode, for checking the rules: cmake -DSETTING=<file or empty>
#   -DTEST_BUILD=<ON|OFF> -DDEFAULT=<file> -P vendor_auth_data.cmake
function(vestoro_resolve_vendor_auth_data out setting test_build default_file base_dir)
  if(setting STREQUAL "")
    if(NOT test_build)
      message(FATAL_ERROR
        "VESTORO_VENDOR_AUTH_DATA is not set. A build without test hooks needs the vendor "
        "authentication data from the vendor: configure with "
        "-DVESTORO_VENDOR_AUTH_DATA=<path of a file of exactly 64 bytes>.")
    endif()
    set(setting "${default_file}")
  endif()
  cmake_path(ABSOLUTE_PATH setting BASE_DIRECTORY "${base_dir}" NORMALIZE)
  if(NOT EXISTS "${setting}" OR IS_DIRECTORY "${setting}")
    message(FATAL_ERROR "VESTORO_VENDOR_AUTH_DATA: no file at ${setting}.")
  endif()
  file(SIZE "${setting}" size)
  if(NOT size EQUAL 64)
    message(FATAL_ERROR
      "VESTORO_VENDOR_AUTH_DATA: ${setting} holds ${size} bytes; "
      "the vendor authentication data is exactly 64 bytes.")
  endif()
  set(${out} "${setting}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED TEST_BUILD)
    set(TEST_BUILD OFF)
  endif()
  vestoro_resolve_vendor_auth_data(resolved "${SETTING}" "${TEST_BUILD}" "${DEFAULT}" "${CMAKE_CURRENT_BINARY_DIR}")
  message(STATUS "vendor authentication data: ${resolved}")
endif()
