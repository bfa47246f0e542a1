vestoro_add_test(NAME bluetooth_watcher_test
  SOURCES bluetooth_watcher_iterable_test.cpp bluetooth_watcher_handlers_test.cpp
          bluetooth_watcher_commands_test.cpp bluetooth_watcher_discovery_test.cpp
  LIBS vestoro_app_headless LABELS unit)
