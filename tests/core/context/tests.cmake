velmo_add_test(test_backup SOURCES core/context/test_backup.cpp DEPS velmo_context)
