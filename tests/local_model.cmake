find_package(Python3 REQUIRED COMPONENTS Interpreter)
vestoro_add_test(NAME local_model_test SOURCES local_model_test.cpp LIBS vestoro_app_headless LABELS unit)
target_compile_definitions(local_model_test PRIVATE
  VESTORO_PYTHON="${Python3_EXECUTABLE}"
  VESTORO_ARCHIVE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/local_model/make_archives.py")
