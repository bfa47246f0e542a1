# The vendor authentication data is a build setting, embedded through a
# generated source; the stand-in vendor library is linked at load time.
include(${CMAKE_CURRENT_LIST_DIR}/vendor_auth_data.cmake)

set(VESTORO_VENDOR_AUTH_DATA "" CACHE FILEPATH
  "File of exactly 64 bytes: the vendor authentication data built into the program (test builds default to the test data file)")
vestoro_resolve_vendor_auth_data(vestoro_vendor_auth_data_file "${VESTORO_VENDOR_AUTH_DATA}" "${VESTORO_TEST_BUILD}"
  "${PROJECT_SOURCE_DIR}/tests/data/vendor_auth_data.bin" "${PROJECT_SOURCE_DIR}")
# A changed data file configures again and regenerates the source.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${vestoro_vendor_auth_data_file}")
set_property(GLOBAL PROPERTY VESTORO_VENDOR_AUTH_DATA_FILE "${vestoro_vendor_auth_data_file}")

file(READ "${vestoro_vendor_auth_data_file}" vestoro_vendor_auth_data_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " VESTORO_VENDOR_AUTH_DATA_BYTES "${vestoro_vendor_auth_data_hex}")
cmake_path(GET vestoro_vendor_auth_data_file FILENAME VESTORO_VENDOR_AUTH_DATA_NAME)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vendor_auth_data.cpp.in
  ${CMAKE_BINARY_DIR}/generated/authentication/vendor_auth_data.cpp @ONLY)

target_sources(vestoro_app PRIVATE ${CMAKE_BINARY_DIR}/generated/authentication/vendor_auth_data.cpp)
target_link_libraries(vestoro_app PUBLIC vestoro::vendor_auth)
