# Drawing import: the library on real drawings, the bridge with its batches
# and JSON, and the three commands through the headless shell. The drawings
# are made at test time by fixtures/drawing/make_drawings.py, which needs a
# Python with ezdxf (Debian's python3-ezdxf, under /usr/bin) and ogr2ogr.
find_program(VESTORO_DRAWING_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VESTORO_DRAWING_PYTHON)
  find_program(VESTORO_DRAWING_PYTHON NAMES python3 REQUIRED)
endif()

find_package(GDAL 3.6 REQUIRED)
vestoro_add_test(NAME drawing_importer_test SOURCES drawing_importer_test.cpp
  LIBS vestoro::dwg_importer GDAL::GDAL nlohmann_json::nlohmann_json LABELS unit)
# These two use the library's test double, so they link the library itself.
vestoro_add_test(NAME drawing_bridge_test SOURCES drawing_bridge_test.cpp
  LIBS vestoro_app vestoro::dwg_importer LABELS unit)
vestoro_add_test(NAME drawing_commands_test SOURCES drawing_commands_test.cpp
  LIBS vestoro_app_headless vestoro::dwg_importer LABELS unit)
# The program's code without the library: it is loaded on the first drawing command.
vestoro_add_test(NAME drawing_library_load_test SOURCES drawing_library_load_test.cpp
  LIBS vestoro_app_headless LABELS unit)
foreach(t drawing_importer_test drawing_bridge_test drawing_commands_test drawing_library_load_test)
  target_compile_definitions(${t} PRIVATE
    VESTORO_DRAWING_PYTHON="${VESTORO_DRAWING_PYTHON}"
    VESTORO_DRAWING_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/drawing/make_drawings.py")
endforeach()


# The program itself links neither the drawing-import library nor GDAL, nor
# the libraries it loads on first use (libcurl, libzip).
if(TARGET vestoro AND CMAKE_READELF)
  add_test(NAME program_needed_libraries COMMAND ${CMAKE_READELF} -d $<TARGET_FILE:vestoro>)
  set_tests_properties(program_needed_libraries PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "NEEDED.*libstdc"
    FAIL_REGULAR_EXPRESSION "libgdal|libvestoro_dwg_importer|libcurl|libzip")
endif()

# The outline triangulation on its own, compiled from the library's source.
vestoro_add_test(NAME drawing_triangulate_test
  SOURCES drawing_triangulate_test.cpp ${PROJECT_SOURCE_DIR}/platform/dwg_importer/src/triangulate.cpp LABELS unit)
target_include_directories(drawing_triangulate_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/dwg_importer/src)
