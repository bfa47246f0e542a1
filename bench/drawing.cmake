# Drawing import: batches of 100 (our JSON writer beside nlohmann-json), the
# whole import of a 200,000-entity DXF, and one 80,000-vertex outline as a
# hatch and as a polyline; the drawings are written on first run into the
# build folder by tests/fixtures/drawing/make_large_dxf.py and
# make_outline_dxf.py (Python with ezdxf).
find_package(GDAL 3.6 REQUIRED)
find_program(VESTORO_DRAWING_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VESTORO_DRAWING_PYTHON)
  find_program(VESTORO_DRAWING_PYTHON NAMES python3 REQUIRED)
endif()
add_executable(drawing_bench drawing_bench.cpp)
target_link_libraries(drawing_bench PRIVATE vestoro_app vestoro::window_shell_headless vestoro_window_shell_nodisplay vestoro::dwg_importer GDAL::GDAL nlohmann_json::nlohmann_json benchmark::benchmark)
target_compile_definitions(drawing_bench PRIVATE
  VESTORO_BENCH_DATA_DIR="${CMAKE_CURRENT_BINARY_DIR}/drawing_data"
  VESTORO_DRAWING_PYTHON="${VESTORO_DRAWING_PYTHON}"
  VESTORO_LARGE_DXF_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fixtures/drawing/make_large_dxf.py"
  VESTORO_OUTLINE_DXF_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fixtures/drawing/make_outline_dxf.py")
