# Read by cpack once for each package it makes (CPACK_PROJECT_CONFIG_FILE).
# The Linux tarball leaves out the lintian override, which only a .deb needs:
# it is the one file of the component "debian", and the tarball is made of
# the other components, all in one archive.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL debian)
endif()
