# Local storage: catalog database (items, vectors, scan history, PIN record)
# and the credential encryption behind the settings' stored passwords.
velmo_add_library(velmo_store
  SOURCES core/store/db.cpp core/store/secret_store.cpp
  DEPS velmo_util SQLite::SQLite3 OpenSSL::Crypto
  PRIVATE_DEPS PkgConfig::ICU)
