# Local storage: catalog database (items, vectors, scan history, PIN record)
# and the credential encryption behind the settings' stored passwords.
velmo_add_library(velmo_store
  SOURCES core/store/db.cpp core/store/db_shared.cpp core/store/db_codes.cpp core/store/secret_store.cpp
  DEPS velmo_util SQLite::SQLite3 OpenSSL::Crypto
  PRIVATE_DEPS PkgConfig::ICU)

# The built-in catalog's rules and its whole-catalog files (CSV and Excel
# read through the file source's readers; .xlsx written with libxlsxwriter).
if(NOT TARGET PkgConfig::XLSXWRITER)
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET GLOBAL xlsxwriter)
endif()
velmo_add_library(velmo_catalog
  SOURCES core/store/catalog_rules.cpp core/store/catalog_file.cpp core/store/catalog_import.cpp
  DEPS velmo_store velmo_sources velmo_util
  PRIVATE_DEPS PkgConfig::XLSXWRITER)
