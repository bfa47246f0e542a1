# Drawing import: the library on real drawings, the bridge with its batches
# and JSON, and the three commands through the headless shell. The drawings
# are made at test time by fixtures/drawing/make_drawings.py, which needs a
# Python with ezdxf (Debian's python3-ezdxf, under /usr/bin) and ogr2ogr.
find_program(VESTORO_DRAWING_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VESTORO_DRAWING_PYTHON)
  find_program(VESTORO_DRAWING_PYTHON NAMES python3 REQUIRED)
endif()

vestoro_add_test(NAME drawing_importer_test SOURCES drawing_importer_test.cpp
  LIBS vestoro::dwg_importer nlohmann_json::nlohmann_json LABELS unit)
vestoro_add_test(NAME drawing_bridge_test SOURCES drawing_bridge_test.cpp LIBS vestoro_app LABELS unit)
vestoro_add_test(NAME drawing_commands_test SOURCES drawing_commands_test.cpp LIBS vestoro_app_headless LABELS unit)
foreach(t drawing_importer_test drawing_bridge_test drawing_commands_test)
  target_compile_definitions(${t} PRIVATE
    VESTORO_DRAWING_PYTHON="${VESTORO_DRAWING_PYTHON}"
    VESTORO_DRAWING_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/drawing/make_drawings.py")
endforeach()

