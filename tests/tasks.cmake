vestoro_add_test(NAME tasks_test SOURCES tasks_test.cpp LIBS vestoro::tasks LABELS unit)
vestoro_add_test(NAME tasks_stress_test SOURCES tasks_stress_test.cpp LIBS vestoro::tasks LABELS stress TIMEOUT 600)
vestoro_add_test(NAME tasks_pool_test SOURCES tasks_pool_test.cpp LIBS vestoro::tasks LABELS unit)
