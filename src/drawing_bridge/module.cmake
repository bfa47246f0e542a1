# The drawing bridge loads the drawing-import library (and with it GDAL) with
# dlopen on the first drawing command: the program has its header only, and
# finds the library beside the executable, in the installed layout
# (<bindir>/../<libdir>/vestoro) or, in test builds, where this build tree made it.
include(GNUInstallDirs)
target_link_libraries(vestoro_app PUBLIC vestoro::dwg_importer_headers PRIVATE ${CMAKE_DL_LIBS})
# Whatever links the program's code finds the library built.
add_dependencies(vestoro_app vestoro_dwg_importer)
file(RELATIVE_PATH vestoro_dwg_importer_install_dir
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/vestoro)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VESTORO_DWG_IMPORTER_INSTALL_DIR="${vestoro_dwg_importer_install_dir}")
if(VESTORO_TEST_BUILD)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    VESTORO_DWG_IMPORTER_BUILD_PATH="$<TARGET_FILE:vestoro_dwg_importer>")
endif()
