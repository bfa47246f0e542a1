vestoro_add_test(NAME winrt_test SOURCES winrt_test.cpp LIBS vestoro::winrt vestoro::tasks LABELS unit)

# Its own process: the devices file is read once, at the layer's first use.
vestoro_add_test(NAME winrt_env_test SOURCES winrt_env_test.cpp LIBS vestoro::winrt vestoro::tasks LABELS unit)
set_property(TEST winrt_env_test APPEND PROPERTY ENVIRONMENT
  "VESTORO_SIM_DEVICES=${CMAKE_CURRENT_BINARY_DIR}/winrt_env_devices.json")

vestoro_add_test(NAME winrt_stress_test SOURCES winrt_stress_test.cpp LIBS vestoro::winrt vestoro::tasks
  LABELS stress TIMEOUT 600)
