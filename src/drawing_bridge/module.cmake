# The drawing bridge calls the drawing-import library, a shared library of its own.
target_link_libraries(vestoro_app PUBLIC vestoro::dwg_importer)
