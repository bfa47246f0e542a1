vestoro_add_test(NAME bluetooth_link_test SOURCES bluetooth_link_test.cpp
  LIBS vestoro_app_headless LABELS unit)
vestoro_add_test(NAME bluetooth_link_loopback_test SOURCES bluetooth_link_loopback_test.cpp
  LIBS vestoro_app_headless LABELS unit)
vestoro_add_test(NAME bluetooth_link_stress_test SOURCES bluetooth_link_stress_test.cpp
  LIBS vestoro_app_headless LABELS stress TIMEOUT 600)
