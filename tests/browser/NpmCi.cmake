# `npm ci` of tests/browser/package-lock.json into WORK_DIR, unless the same
# lock was installed there already. playwright-core and puppeteer-core bring
# no browser: the tests use Debian's chromium and firefox-esr, and nothing may
# download one.
set(lock ${SOURCE_DIR}/package-lock.json)
set(stamp ${WORK_DIR}/node_modules/.tavro-installed-lock.json)
if(EXISTS ${stamp})
  file(SHA256 ${lock} wanted)
  file(SHA256 ${stamp} installed)
  if(wanted STREQUAL installed)
    message(STATUS "node_modules are up to date")
    return()
  endif()
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${SOURCE_DIR}/package.json ${lock} DESTINATION ${WORK_DIR})
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
set(ENV{PUPPETEER_SKIP_DOWNLOAD} 1)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(COPY_FILE ${lock} ${stamp})
