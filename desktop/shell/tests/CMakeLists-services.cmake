# Helpers of the desktop services' tests: a stand-in server program, and the
# locations of it and of the real pelnik-server handed to the test binaries.
add_executable(fake_pelnik_server ${CMAKE_CURRENT_LIST_DIR}/fake_pelnik_server.cpp)
foreach(svc_test local_server_test firewall_test updater_test discover_test)
  if(TARGET ${svc_test})
    add_dependencies(${svc_test} fake_pelnik_server)
    target_compile_definitions(${svc_test} PRIVATE FAKE_SERVER_BIN="$<TARGET_FILE:fake_pelnik_server>")
    if(TARGET pelnik-server)
      add_dependencies(${svc_test} pelnik-server)
      target_compile_definitions(${svc_test} PRIVATE PELNIK_SERVER_BIN="$<TARGET_FILE:pelnik-server>")
    endif()
  endif()
endforeach()
