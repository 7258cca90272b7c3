# Installs the pinned toolchain (npm ci) unless node_modules already matches package-lock.json, the
# same test scripts/setup makes. A lock keeps concurrent builds from running npm ci at once in the
# shared source directory. Arguments: DIR (this directory), NPM (the npm program), STAMP (touched).
file(LOCK "${DIR}/.npm-ci.lock" GUARD PROCESS TIMEOUT 600)
set(lock_stamp "${DIR}/node_modules/.lock-stamp")
set(current FALSE)
if(EXISTS "${lock_stamp}")
  file(SHA256 "${DIR}/package-lock.json" want)
  file(SHA256 "${lock_stamp}" have)
  if(want STREQUAL have)
    set(current TRUE)
  endif()
endif()
if(NOT current)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
  file(COPY_FILE "${DIR}/package-lock.json" "${lock_stamp}")
endif()
file(TOUCH "${STAMP}")
