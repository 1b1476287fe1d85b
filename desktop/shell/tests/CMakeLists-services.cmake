# The desktop services' extra libraries, and their tests' helpers: a
# stand-in server program, and where it and the real pelnik-server are.
find_package(CURL REQUIRED)
target_link_libraries(shell_core PUBLIC OpenSSL::Crypto CURL::libcurl)

add_executable(fake_pelnik_server ${CMAKE_CURRENT_LIST_DIR}/fake_pelnik_server.cpp)
target_link_libraries(fake_pelnik_server PRIVATE OpenSSL::Crypto)
pelnik_test_flags(fake_pelnik_server)
foreach(svc_test shell_local_server_test shell_firewall_test shell_updater_test shell_discover_test
                 shell_services_commands_test)
  if(TARGET ${svc_test})
    add_dependencies(${svc_test} fake_pelnik_server pelnik-server)
    target_compile_definitions(${svc_test} PRIVATE FAKE_SERVER_BIN="$<TARGET_FILE:fake_pelnik_server>"
                                                   PELNIK_SERVER_BIN="$<TARGET_FILE:pelnik-server>")
  endif()
endforeach()
