# Shared helpers for the project's targets.

# Headers that nearly every translation unit pulls in; precompiled once per target.
set(ORVELLE_PCH_HEADERS
  <QObject> <QString> <QStringList> <QByteArray> <QVariant> <QPointer> <QTimer>
  <functional> <memory> <optional> <vector> <map> <string>
  <nlohmann/json.hpp>)

function(ov_use_pch target)
  target_precompile_headers(${target} PRIVATE ${ORVELLE_PCH_HEADERS})
endfunction()

# ov_add_test(NAME name SOURCES ... LIBS ... [DISPLAY] [LABELS ...] [TIMEOUT s])
# One Qt Test executable per module. DISPLAY runs it under Xvfb; others run offscreen.
function(ov_add_test)
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt6::Test ov_test_support ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_DISPLAY)
    add_test(NAME ${T_NAME}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-display $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# Adds every C++ source under the calling directory (recursively) to App.
# New files join the build on the next configure, without editing any list.
function(ov_app_sources)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  target_sources(OrvelleApp PRIVATE ${_srcs})
  # QML type registration includes headers by file name, so every directory
  # holding headers is on the path (header names of QML types must be unique
  # across App).
  target_include_directories(OrvelleApp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_src ${_srcs})
    if(_src MATCHES "\\.h$")
      get_filename_component(_dir ${_src} DIRECTORY)
      target_include_directories(OrvelleApp PRIVATE ${_dir})
    endif()
  endforeach()
endfunction()

# Adds every subdirectory that has a CMakeLists.txt.
function(ov_add_child_dirs)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    get_filename_component(_name ${_child} NAME)
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt AND NOT _name STREQUAL "support")
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()
