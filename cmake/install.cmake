# Installed layout and the Debian package.
#
#   <prefix>/lib/korvane-studio/bin/studio-shell     the programs, side by side, so that the
#   <prefix>/lib/korvane-studio/bin/camera-agent     server finds the agent at ../bin from its
#   <prefix>/lib/korvane-studio/Resources/server.py  folder and the shell finds the server at
#                                                    ../Resources from its real folder
#   <prefix>/lib/korvane-studio/Resources/ftp_receiver.py   the FTP receiver the server runs
#   <prefix>/lib/korvane-studio/Resources/studio/    the server's package and its page
#   <prefix>/lib/korvane-studio/Resources/static/
#   <prefix>/bin/studio-shell, camera-agent          relative links to the programs
#   <prefix>/bin/korvane-studio                      launcher: the window, or the agent alone
#   <prefix>/share/applications/invalid.korvane.Studio.desktop, share/icons/hicolor/.../invalid.korvane.Studio.*

set(KORVANE_APP_DIR lib/korvane-studio)
set(KORVANE_LINK_DIR ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${KORVANE_LINK_DIR})
file(RELATIVE_PATH KORVANE_BIN_TO_APP /${CMAKE_INSTALL_BINDIR} /${KORVANE_APP_DIR}/bin)

foreach(program camera-agent studio-shell)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KORVANE_APP_DIR}/bin)
    # Made here and installed as links: the shell resolves its real folder through them.
    file(CREATE_LINK ${KORVANE_BIN_TO_APP}/${program} ${KORVANE_LINK_DIR}/${program} SYMBOLIC)
    install(FILES ${KORVANE_LINK_DIR}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(PROGRAMS ${PROJECT_SOURCE_DIR}/server/server.py ${PROJECT_SOURCE_DIR}/server/ftp_receiver.py
        DESTINATION ${KORVANE_APP_DIR}/Resources)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/studio ${PROJECT_SOURCE_DIR}/server/static
        DESTINATION ${KORVANE_APP_DIR}/Resources
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/korvane-studio
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/invalid.korvane.Studio.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/invalid.korvane.Studio.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/invalid.korvane.Studio.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-studio)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Korvane Studio: imports photos from USB cameras as they are taken")
set(CPACK_PACKAGE_DESCRIPTION
    "camera-agent notices USB cameras, opens a session with each and downloads every new photo\n\
into a per-day inbox folder; studio-shell shows the studio's local web page in a window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvane Studio developers <studio@korvane.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvane.invalid/studio")
# The server is a script (its uploader runs rclone) and the camera permissions come with
# libgphoto2's udev rules, so neither is found by dpkg-shlibdeps; the shared libraries are, when
# it is installed.
set(KORVANE_DEB_DEPENDS "python3 (>= 3.9), libgphoto2-6, libgphoto2-port12, rclone")
find_program(KORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KORVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND KORVANE_DEB_DEPENDS
         ", libudev1, libgtk-4-1, libwebkitgtk-6.0-4, libstdc++6 (>= 12), libc6 (>= 2.36)")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${KORVANE_DEB_DEPENDS}")
# Thumbnails and the previews embedded in RAW files; without them the server shows named tiles
# and says which library is missing.
# The FTP receiver (off until turned on in the page, which says what is missing).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gphoto2, python3-pil, python3-gi, gir1.2-gexiv2-0.10, python3-pyftpdlib, python3-openssl")
include(CPack)
