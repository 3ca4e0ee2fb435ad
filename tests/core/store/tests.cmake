velmo_add_test(test_secret_store SOURCES core/store/test_secret_store.cpp DEPS velmo_store)
