# Shared helpers for the project's targets.

# Headers that nearly every translation unit pulls in; precompiled once per target.
set(ORVELLE_PCH_HEADERS
  <QObject> <QString> <QStringList> <QByteArray> <QVariant> <QPointer> <QTimer>
  <functional> <memory> <optional> <vector> <map> <string>
  <nlohmann/json.hpp>)

function(ov_use_pch target)
  target_precompile_headers(${target} PRIVATE ${ORVELLE_PCH_HEADERS})
endfunction()

# Modules. Every folder of the layout is one OBJECT library; App, the shared
# library the host loads, is made of all of them. A module's headers are
# reached only through its include root, a tree of links under
# build/include/<module> that mirrors the project's paths, so
# `#include "app/player/x.h"` compiles only in a target that links the module
# owning it: an include across a missing link fails to compile.

# ov_include_root(TARGET <t> HEADERS <absolute paths...> [SCOPE PUBLIC|INTERFACE])
function(ov_include_root)
  cmake_parse_arguments(R "" "TARGET;SCOPE" "HEADERS" ${ARGN})
  if(NOT R_SCOPE)
    set(R_SCOPE PUBLIC)
  endif()
  set(_root ${CMAKE_BINARY_DIR}/include/${R_TARGET})
  file(REMOVE_RECURSE ${_root})
  file(MAKE_DIRECTORY ${_root})
  foreach(_h ${R_HEADERS})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_h})
    get_filename_component(_dir ${_root}/${_rel} DIRECTORY)
    file(MAKE_DIRECTORY ${_dir})
    file(CREATE_LINK ${_h} ${_root}/${_rel} SYMBOLIC)
  endforeach()
  target_include_directories(${R_TARGET} ${R_SCOPE} ${_root})
endfunction()

# ov_module(<target> [EXCLUDE <regex on the path below this folder>...]
#           [DEPS <modules>...] [LIBS <other libraries>...])
# The sources are every .cpp and .h under the calling folder, found anew at
# each configure so new files join without editing a list.
function(ov_module target)
  cmake_parse_arguments(M "" "" "EXCLUDE;DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(_srcs)
  set(_headers)
  foreach(_f ${_all})
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_f})
    set(_skip FALSE)
    foreach(_re ${M_EXCLUDE})
      if(_rel MATCHES "${_re}")
        set(_skip TRUE)
      endif()
    endforeach()
    if(NOT _skip)
      list(APPEND _srcs ${_f})
      if(_f MATCHES "\\.h$")
        list(APPEND _headers ${_f})
      endif()
    endif()
  endforeach()
  # QML types are made known to QML by App's own QML module, whose type
  # registration reads the meta-object output of App's sources: their headers
  # are compiled by moc as App's sources, not the module's.
  foreach(_h ${_headers})
    file(STRINGS ${_h} _qml REGEX "QML_(ELEMENT|NAMED_ELEMENT|SINGLETON|UNCREATABLE|ANONYMOUS)")
    if(_qml)
      set_source_files_properties(${_h} PROPERTIES SKIP_AUTOMOC ON)
      set_property(GLOBAL APPEND PROPERTY OV_QML_HEADERS ${_h})
    endif()
  endforeach()
  add_library(${target} OBJECT ${_srcs})
  ov_include_root(TARGET ${target} HEADERS ${_headers})
  target_link_libraries(${target} PUBLIC ${M_DEPS} ${M_LIBS})
  set_property(TARGET ${target} PROPERTY OV_MODULE_DEPS ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY OV_MODULES ${target})
  ov_use_pch(${target})
endfunction()

# The modules `modules` need, themselves included, lowest last.
function(ov_module_closure out)
  set(_result)
  set(_todo ${ARGN})
  while(_todo)
    list(POP_FRONT _todo _m)
    if(NOT _m IN_LIST _result)
      list(APPEND _result ${_m})
      get_property(_deps TARGET ${_m} PROPERTY OV_MODULE_DEPS)
      list(APPEND _todo ${_deps})
    endif()
  endwhile()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# Links the objects of `modules` and of every module below them into `target`
# (an object library's objects reach only the targets that link it directly).
function(ov_link_modules target)
  ov_module_closure(_closure ${ARGN})
  target_link_libraries(${target} PRIVATE ${_closure})
endfunction()

# ov_add_test(NAME name SOURCES ... [MODULES ...] [LIBS ...] [DISPLAY] [LABELS ...] [TIMEOUT s]
#             [FUNCTION f ROWS row...])
# One Qt Test executable per module. With MODULES the test links only those
# modules and what they need (pure logic tests: no App, no Qt Quick, no
# libmpv, labelled "logic"); without, it links App. DISPLAY runs it under Xvfb; others run
# offscreen. With FUNCTION and ROWS (a program of that one data-driven
# function) each row is a CTest entry of its own, <name>_<row>, so that long
# rows that do not depend on each other run side by side.
function(ov_add_test)
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT;FUNCTION" "SOURCES;LIBS;LABELS;MODULES;ROWS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_MODULES)
    ov_link_modules(${T_NAME} ${T_MODULES})
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ov_test_module_support ${T_LIBS})
    # The pure logic tests build without the app: `logic_tests` builds just
    # them, and the label runs just them (the sanitizer run in CI).
    list(APPEND T_LABELS logic)
    if(NOT TARGET logic_tests)
      add_custom_target(logic_tests)
    endif()
    add_dependencies(logic_tests ${T_NAME})
  else()
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test ov_test_support ${T_LIBS})
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_entries ${T_NAME})
  set(_args "")
  if(T_ROWS)
    set(_entries)
    foreach(_row ${T_ROWS})
      list(APPEND _entries ${T_NAME}_${_row})
      list(APPEND _args ${T_FUNCTION}:${_row})
    endforeach()
  endif()
  foreach(_entry _arg IN ZIP_LISTS _entries _args)
    if(T_DISPLAY)
      add_test(NAME ${_entry}
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-display $<TARGET_FILE:${T_NAME}> ${_arg})
    else()
      add_test(NAME ${_entry} COMMAND $<TARGET_FILE:${T_NAME}> ${_arg})
      set_tests_properties(${_entry} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endif()
    set_tests_properties(${_entry} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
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
