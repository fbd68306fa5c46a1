# Where `cmake --install` puts the program's own files (GNUInstallDirs), and the paths by which the installed
# program finds them relative to its own folder (core/folders.hpp), so that an installed tree can be moved.

include(GNUInstallDirs)

set(TESSALY_INSTALL_HELPER_DIR "${CMAKE_INSTALL_LIBDIR}/tessaly")  # private: ONNX Runtime, the crash helpers
set(TESSALY_INSTALL_DATA_DIR "${CMAKE_INSTALL_DATADIR}/tessaly")   # holds assets/

file(RELATIVE_PATH TESSALY_INSTALLED_HELPER_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}"
  "${CMAKE_INSTALL_FULL_LIBDIR}/tessaly")
file(RELATIVE_PATH TESSALY_INSTALLED_DATA_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}"
  "${CMAKE_INSTALL_FULL_DATADIR}/tessaly")
