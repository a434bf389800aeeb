# A GUI test file that starts the core says so in a line "// ctest-resource-lock: ports": the core
# binds fixed ports, so ctest never runs two such tests at once. Included after the gui_<name>
# tests are made.
file(GLOB BOLK_GUI_LOCK_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
foreach(test ${BOLK_GUI_LOCK_FILES})
  get_filename_component(name ${test} NAME_WE)
  file(STRINGS ${test} locks REGEX "^// ctest-resource-lock: ")
  list(TRANSFORM locks REPLACE "^// ctest-resource-lock: " "")
  if(locks AND TEST gui_${name})
    set_tests_properties(gui_${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endforeach()
