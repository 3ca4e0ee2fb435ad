velmo_add_test(test_secret_store SOURCES core/store/test_secret_store.cpp DEPS velmo_store)
velmo_add_test(test_db SOURCES core/store/test_db.cpp core/store/test_pin.cpp DEPS velmo_store)
velmo_add_test(test_cli_store SOURCES core/store/test_cli_store.cpp DEPS velmo_store)
add_dependencies(test_cli_store velmoidenta-cli)
if(TARGET velmo_catalog)
  velmo_add_test(test_catalog SOURCES core/store/test_catalog.cpp DEPS velmo_catalog)
endif()
# Counters sharing one catalog through a MariaDB server the test starts.
if(TARGET velmo_shared AND TARGET velmo_context)
  velmo_add_test(test_shared_sync
    SOURCES core/store/shared/test_shared_sync.cpp core/sources/mariadb_server.cpp
    DEPS velmo_shared velmo_context LABELS db TIMEOUT 300)
  if(TARGET velmoidenta-cli)
    add_dependencies(test_shared_sync velmoidenta-cli)
  endif()
endif()
