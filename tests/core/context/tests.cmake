velmo_add_test(test_backup SOURCES core/context/test_backup.cpp DEPS velmo_context)
if(TARGET velmo_sources AND TARGET velmo_vision AND TARGET velmo_match)
  velmo_add_test(test_context SOURCES core/context/test_context.cpp DEPS velmo_context)
  velmo_add_test(test_context_processes SOURCES core/context/test_context_processes.cpp DEPS velmo_context)
  velmo_add_test(test_training_session SOURCES core/context/test_training_session.cpp DEPS velmo_context)
  velmo_add_test(test_job_runner SOURCES core/context/test_job_runner.cpp DEPS velmo_context)
  if(TARGET velmo_scene)
    velmo_add_test(test_scan_session SOURCES core/context/test_scan_session.cpp DEPS velmo_context velmo_scene)
    velmo_add_test(test_part_codes SOURCES core/context/test_part_codes.cpp DEPS velmo_context velmo_scene)
    velmo_add_test(test_context_e2e SOURCES core/context/test_context_e2e.cpp DEPS velmo_context velmo_scene
                   LABELS model TIMEOUT 600)
    velmo_add_test(test_lookalikes SOURCES core/context/test_lookalikes.cpp DEPS velmo_context velmo_scene
                   LABELS model TIMEOUT 600)
    # Two threads in one context; run under ThreadSanitizer by -DVELMO_TSAN=ON.
    velmo_add_test(test_context_race SOURCES core/context/test_context_race.cpp DEPS velmo_context velmo_scene
                   LABELS "unit;race")
  endif()
endif()
