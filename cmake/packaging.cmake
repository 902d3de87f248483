# What `make install` and the Debian package hold: both programs under bin, a desktop entry
# and the icon, the manual pages, the copyright file and a changelog. `cpack` in a build
# folder makes zandolin-setup_<version>_amd64.deb from them (scripts/release.sh runs it);
# its dependencies are found by dpkg-shlibdeps from the libraries the programs link.
include(GNUInstallDirs)

install(TARGETS zandolin-setup zandolin-adb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/zandolin-setup.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 48 256)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icon/zandolin-setup-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME zandolin-setup.png)
endforeach()
set(_zs_doc ${CMAKE_INSTALL_DATADIR}/doc/zandolin-setup)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright DESTINATION ${_zs_doc})

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name, no time,
# so the same input makes the same bytes).
set(_zs_gz ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_zs_gz})
foreach(page zandolin-setup zandolin-adb)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/linux/${page}.1 _zs_text)
  string(REPLACE "@VERSION@" "${PROJECT_VERSION}" _zs_text "${_zs_text}")
  file(WRITE ${_zs_gz}/${page}.1 "${_zs_text}")
  execute_process(COMMAND gzip -9nf ${_zs_gz}/${page}.1 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_zs_gz}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
string(TIMESTAMP _zs_when "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_zs_gz}/changelog
  "zandolin-setup (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}: the changes are in the project's history.\n\n"
  " -- Zandolin Setup developers <setup@zandolin.app>  ${_zs_when}\n")
execute_process(COMMAND gzip -9nf ${_zs_gz}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${_zs_gz}/changelog.gz DESTINATION ${_zs_doc})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zandolin-setup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zandolin")
set(CPACK_PACKAGE_CONTACT "Zandolin Setup developers <setup@zandolin.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zandolin.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page is opened in the desktop's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "puts the Zandolin TV app onto Android TVs over the network
Zandolin Setup serves one page on this computer, finds the Android TVs of the
local network, and activates them one by one or all at once: it connects to
each TV's ADB debugging port, installs the newest Zandolin app, lets it open
when the TV turns on, and starts it. zandolin-adb checks one TV by hand.")
set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE ON)
include(CPack)
