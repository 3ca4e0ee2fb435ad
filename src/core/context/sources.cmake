# The application context: every flow of the program, headless.
set(_velmo_context_sources core/context/backup.cpp)
set(_velmo_context_deps velmo_util SQLite::SQLite3)
if(TARGET velmo_store AND TARGET velmo_sources AND TARGET velmo_vision AND TARGET velmo_match)
  list(APPEND _velmo_context_sources core/context/app_context.cpp core/context/calibration_ops.cpp
       core/context/identify.cpp core/context/part_codes.cpp core/context/scan_poses.cpp core/context/scan_session.cpp core/context/enroll.cpp core/context/archive.cpp
       core/context/training_session.cpp core/context/job_runner.cpp core/context/catalog_sync.cpp)
  list(APPEND _velmo_context_deps velmo_store velmo_sources velmo_vision velmo_match velmo_codes velmo_embed)
endif()
# The shared catalog's sync as the front ends run it.
if(TARGET velmo_shared AND "core/context/app_context.cpp" IN_LIST _velmo_context_sources)
  list(APPEND _velmo_context_sources core/context/shared_flow.cpp)
  list(APPEND _velmo_context_deps velmo_shared)
endif()
velmo_add_library(velmo_context SOURCES ${_velmo_context_sources} DEPS ${_velmo_context_deps})
