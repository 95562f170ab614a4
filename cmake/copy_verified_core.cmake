# cmake -DSOURCE=FILE -DDEST=FILE -DSHA256=HEX -P copy_verified_core.cmake
# Copies a core program next to the desktop program only when its bytes have
# the pinned digest; the copy and its folder are owner-writable only, since
# the program refuses a core others could change.
file(SHA256 "${SOURCE}" actual)
string(TOLOWER "${SHA256}" wanted)
if(NOT actual STREQUAL wanted)
  message(FATAL_ERROR "${SOURCE}: SHA-256 ${actual}, pinned ${wanted}; not copied")
endif()
get_filename_component(folder "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${SOURCE}" "${DEST}.partial" ONLY_IF_DIFFERENT)
file(CHMOD "${DEST}.partial" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${DEST}.partial" "${DEST}")
