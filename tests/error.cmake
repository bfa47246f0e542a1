vestoro_add_test(NAME error_test SOURCES error_test.cpp LIBS vestoro_app LABELS unit)
