# Read by CTest after the GoogleTest lists: every discovered test with "FixedPort" in its name binds a fixed loopback
# port (the sign-in callback's 9845), so those tests hold one resource lock and never run at the same time.
get_cmake_property(ruvo_variables VARIABLES)
foreach(ruvo_list IN LISTS ruvo_variables)
  if(ruvo_list MATCHES "_TESTS$")
    foreach(ruvo_test IN LISTS ${ruvo_list})
      if(ruvo_test MATCHES "FixedPort")
        set_tests_properties("${ruvo_test}" PROPERTIES RESOURCE_LOCK loopback_port_9845)
      endif()
    endforeach()
  endif()
endforeach()
