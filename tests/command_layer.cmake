vestoro_add_test(NAME command_layer_test SOURCES command_layer_test.cpp
  LIBS vestoro_app_headless LABELS unit)
