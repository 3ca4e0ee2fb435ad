# Catalog connectors. The HTTP server and the MariaDB starter are fixtures of
# these tests only.
if(TARGET velmo_sources)
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
  velmo_add_test(test_sources
    SOURCES core/sources/test_base.cpp core/sources/test_csv_source.cpp core/sources/test_api_source.cpp
            core/sources/test_sql_source.cpp core/sources/http_server.cpp core/sources/xls_writer.cpp
    DEPS velmo_sources PkgConfig::XLSXWRITER PkgConfig::ICU)
endif()
if(TARGET velmo_sources)
  velmo_add_test(test_sources_db
    SOURCES core/sources/test_sql_mariadb.cpp core/sources/mariadb_server.cpp
    DEPS velmo_sources LABELS db TIMEOUT 180)
endif()
if(TARGET velmo_sources AND TARGET velmoidenta-cli)
  velmo_add_test(test_source_cli
    SOURCES core/sources/test_source_cli.cpp core/sources/http_server.cpp
    DEPS velmo_util velmo_store)
  add_dependencies(test_source_cli velmoidenta-cli)
endif()
if(TARGET velmo_sources AND TARGET velmoidenta-cli)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  velmo_add_test(test_source_hostile_files
    SOURCES core/sources/test_hostile_files.cpp core/sources/xls_writer.cpp core/sources/http_server.cpp
    DEPS velmo_util PkgConfig::XLSXWRITER PkgConfig::LIBZIP PkgConfig::ICU PkgConfig::ZLIB)
  add_dependencies(test_source_hostile_files velmoidenta-cli)
endif()
