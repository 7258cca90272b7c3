# The Debian package (cmake --build build --target package): the two executables, the systemd unit,
# an example configuration with every key, and the maintainer scripts that create the service user.
# Library dependencies come from dpkg-shlibdeps; the programs a job runs (browser, display server,
# audio server, GStreamer plugin sets) are named by hand since nothing links them.
install(TARGETS tolvar tolvarctl RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tolvar.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml DESTINATION /etc/tolvar)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
        DESTINATION share/doc/tolvar)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tolvar maintainers <maintainers@tolvar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media export service: records rooms, tracks and web pages to files, HLS and streams")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libavcodec59: opened at run time by the AAC encoder (gstreamer/aac_encoder.cpp), so shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, libavcodec59, gstreamer1.0-pulseaudio, gstreamer1.0-x, gstreamer1.0-nice, glib-networking, chromium, xvfb, pulseaudio, pulseaudio-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "redis-tools")
# /etc/tolvar/config.yaml is a conffile (packaging/conffiles): an upgrade keeps the operator's edits.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm
    ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
