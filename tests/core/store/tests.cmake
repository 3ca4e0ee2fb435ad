velmo_add_test(test_secret_store SOURCES core/store/test_secret_store.cpp DEPS velmo_store)
velmo_add_test(test_db SOURCES core/store/test_db.cpp core/store/test_pin.cpp DEPS velmo_store)
velmo_add_test(test_cli_store SOURCES core/store/test_cli_store.cpp DEPS velmo_store)
add_dependencies(test_cli_store velmoidenta-cli)
