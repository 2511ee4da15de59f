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
