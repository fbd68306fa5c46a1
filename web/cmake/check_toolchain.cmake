# Stops the page build with a clear message when the page's npm packages are not installed.
if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite" OR NOT EXISTS "${WEB_DIR}/node_modules/.bin/vue-tsc")
  message(FATAL_ERROR
    "The page application's npm packages are missing (${WEB_DIR}/node_modules).\n"
    "Run scripts/setup from the repository root to install them, then build again.")
endif()
