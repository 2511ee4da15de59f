# `cmake --install`: the program and App side by side in a private folder (the
# program loads App from its own directory), the program's name in bin, and
# the desktop entry and icons that let file managers offer it under Open With.
include(GNUInstallDirs)

set(ORVELLE_INSTALL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/orvelle)
install(TARGETS orvelle OrvelleApp
  RUNTIME DESTINATION ${ORVELLE_INSTALL_PRIVATE_DIR} COMPONENT program
  LIBRARY DESTINATION ${ORVELLE_INSTALL_PRIVATE_DIR} COMPONENT program)
# A relative link, so the installed tree can move as a whole.
file(RELATIVE_PATH ORVELLE_PROGRAM_LINK /${CMAKE_INSTALL_BINDIR} /${ORVELLE_INSTALL_PRIVATE_DIR}/orvelle)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvelle\")
  file(CREATE_LINK ${ORVELLE_PROGRAM_LINK} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvelle\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvelle\")"
  COMPONENT program)

# The entry names the installed program by its full path, so it starts
# whether or not the prefix's bin is on the desktop's PATH; the prefix is only
# known when the install runs (`--prefix`), so the entry is written then.
configure_file(${PROJECT_SOURCE_DIR}/cmake/desktop-entry.cmake.in ${CMAKE_BINARY_DIR}/desktop-entry.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/desktop-entry.cmake COMPONENT desktop)
install(FILES ${CMAKE_BINARY_DIR}/orvelle.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/brand/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
  COMPONENT desktop)
