# Catalog connectors: the source contract and field mapping, file, SQL and
# HTTP/JSON sources, and the factory that builds one from the settings.
pkg_check_modules(ORCUS REQUIRED IMPORTED_TARGET liborcus-0.17)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(WIN32)
  set(VELMO_ODBC_LIB odbc32)
else()
  pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
  set(VELMO_ODBC_LIB PkgConfig::ODBC)
endif()
velmo_add_library(velmo_sources
  SOURCES core/store/sources/base.cpp core/store/sources/csv_source.cpp
          core/store/sources/api_source.cpp core/store/sources/tallio_source.cpp
          core/store/sources/sql_source.cpp core/store/sources/factory.cpp
  DEPS velmo_store velmo_util
  PRIVATE_DEPS PkgConfig::ICU PkgConfig::ORCUS PkgConfig::FREEXL PkgConfig::LIBZIP CURL::libcurl ${VELMO_ODBC_LIB})
