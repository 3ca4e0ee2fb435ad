# The shared catalog: sync of the local catalog with a MariaDB/MySQL server
# through the MariaDB C client.
pkg_check_modules(LIBMARIADB REQUIRED IMPORTED_TARGET GLOBAL libmariadb)
velmo_add_library(velmo_shared
  SOURCES core/store/shared/mariadb_client.cpp core/store/shared/shared_sync.cpp
  DEPS velmo_store velmo_catalog velmo_util
  PRIVATE_DEPS PkgConfig::LIBMARIADB opencv_imgcodecs)
