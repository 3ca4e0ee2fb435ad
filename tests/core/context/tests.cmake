velmo_add_test(test_backup SOURCES core/context/test_backup.cpp DEPS velmo_context)
if(TARGET velmo_sources AND TARGET velmo_vision AND TARGET velmo_match)
  velmo_add_test(test_context SOURCES core/context/test_context.cpp DEPS velmo_context)
  velmo_add_test(test_context_processes SOURCES core/context/test_context_processes.cpp DEPS velmo_context)
  if(TARGET velmo_scene)
    velmo_add_test(test_context_e2e SOURCES core/context/test_context_e2e.cpp DEPS velmo_context velmo_scene
                   LABELS model TIMEOUT 600)
  endif()
endif()
