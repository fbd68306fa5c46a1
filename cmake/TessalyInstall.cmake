# Install rules: `cmake --install <build> --prefix P` gives a tree that runs from P/bin/tessaly without the
# build or the source folders (cmake/TessalyInstallLayout.cmake names its folders), with the desktop's
# entry, icons, metadata, manual page and shell completion; scripts/package makes the Debian package of it
# with CPack. The built-in font files are installed where tools/ makes them. Included last, once every
# target exists.

if(TESSALY_FUZZ_BUILD OR NOT TARGET tessaly)
  return()
endif()

set(tessaly_app_id io.github.tessaly.Tessaly)
set(packaging_dir "${PROJECT_SOURCE_DIR}/packaging")

# ---- The program and what it loads ------------------------------------------------------------------------
set_target_properties(tessaly PROPERTIES INSTALL_RPATH "$ORIGIN/${TESSALY_INSTALLED_HELPER_FROM_BIN}")
install(TARGETS tessaly RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS tessaly_crash_monitor RUNTIME DESTINATION "${TESSALY_INSTALL_HELPER_DIR}")
# Loaded with dlopen, not linked: a library's permissions, not an executable's.
install(TARGETS tessaly_runtime_exception_helper LIBRARY DESTINATION "${TESSALY_INSTALL_HELPER_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# ONNX Runtime's library as the program asks for it, by its soname (third_party has it behind links).
file(REAL_PATH "${onnxruntime_LIBRARY}" onnxruntime_file)
install(FILES "${onnxruntime_file}" DESTINATION "${TESSALY_INSTALL_HELPER_DIR}" RENAME libonnxruntime.so.1)

# The red-square test model that the guide's first run picks, so that the package alone has a model to try.
# Built with the program, so that building `tessaly` alone readies it for the install.
install(FILES "${CMAKE_BINARY_DIR}/tools/test_models/red_640.onnx" DESTINATION "${TESSALY_INSTALL_DATA_DIR}/test_models")
add_dependencies(tessaly tessaly_test_models)

# ---- The desktop's view of it -----------------------------------------------------------------------------
install(FILES "${packaging_dir}/${tessaly_app_id}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${packaging_dir}/${tessaly_app_id}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/assets/icons/" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons")
install(FILES "${packaging_dir}/tessaly.bash-completion" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME tessaly)

# The changelog compressed as Debian wants it (gzip -9n: no name, no time), built with the program so that
# building `tessaly` alone readies it for the install.
find_program(TESSALY_GZIP gzip REQUIRED)
set(changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/packaging"
  COMMAND "${TESSALY_GZIP}" -9nc "${packaging_dir}/changelog" > "${changelog_gz}"
  DEPENDS "${packaging_dir}/changelog"
  COMMENT "Compressing packaging/changelog")
add_custom_target(tessaly_compressed_docs ALL DEPENDS "${changelog_gz}")
add_dependencies(tessaly tessaly_compressed_docs)

# The manual page names the guide where the install puts it, under the install's own prefix (that of
# `cmake --install --prefix`, or CPack's): it is filled in and compressed as the install runs.
set(man_page "${CMAKE_CURRENT_BINARY_DIR}/packaging/installed/tessaly.1")
install(CODE "
  set(TESSALY_INSTALLED_GUIDE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/guide.md\")
  configure_file(\"${packaging_dir}/tessaly.1\" \"${man_page}\" @ONLY)
  execute_process(COMMAND \"${TESSALY_GZIP}\" -9nf \"${man_page}\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES "${man_page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz" "${packaging_dir}/copyright"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The user's guide and the pages it links to, uncompressed so that their links between each other hold.
install(FILES "${PROJECT_SOURCE_DIR}/docs/guide.md" "${PROJECT_SOURCE_DIR}/docs/models.md"
  "${PROJECT_SOURCE_DIR}/docs/api.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/examples" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# ---- The Debian package (scripts/package) -----------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VENDOR "Tessaly Developers")
set(CPACK_PACKAGE_CONTACT "Tessaly Developers <dev@tessaly.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "censors suggestive content on the screen in real time")
set(CPACK_PACKAGE_DESCRIPTION [=[
Tessaly watches one monitor or one window, finds body parts in what is shown
there with a detection model that the user gives it, follows them from frame
to frame, and paints censors over them (bar, pixel, blur, noise, triangle,
box, glitch, sticker, sobel, splatter, captions, wall of text) in a
see-through window that lies on top and lets every click pass. Its own window
is a page of settings; other programs can change the censors through a local
API.
.
It needs an X11 session. No content-detection model comes with it: a small
test model that marks pure red shows the whole pipeline at work.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessaly.invalid")
# Depends: computed by dpkg-shlibdeps from what the binaries link, the private directory's libraries
# included. Recommends: the programs it starts by name (links and folders; the elevated restart).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (dpkg-shlibdeps runs in the package's root: the directory is relative to it).
string(REGEX REPLACE "^/+" "" package_prefix "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${package_prefix}/${TESSALY_INSTALL_HELPER_DIR}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
# The binaries stripped; their debugging information stays in the package's build folder (build/package/bin),
# where error reports' offsets resolve. (CMake 3.25's -dbgsym package lists its files in md5sums by the
# paths they had while packing, which dpkg and lintian reject.)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
include(CPack)
