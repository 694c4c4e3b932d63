# Debian packages, made by `cpack -G DEB` in a build configured for /usr
# (README.md, "Packages"): one package for each install component.
#
#   libtilllink1     the shared library (component library)
#   libtilllink-dev  header, .so link, pkg-config file, tilllink(3) (development)
#   tilltools        plutest, dealview, tillstore, their manual pages and
#                    tillstore's bash completion (programs)

set(CPACK_PACKAGE_NAME tilltools)
set(CPACK_PACKAGE_VENDOR "tilltools maintainers")
set(CPACK_PACKAGE_CONTACT "tilltools maintainers <maintainers@users.noreply.c-seed-c5c22419.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development programs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's dependencies on shared libraries are read off its binaries
# by dpkg-shlibdeps.  It finds libtilllink.so.1 in the build tree, which
# says nothing of a package; the dependency on libtilllink1 (of the same
# version) comes from the component dependencies below.  libtilllink1 gets
# a shlibs file (any later 1.x will do: the ABI is checked), so that other
# packages' builds find it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/tilllink)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The library loads libpq.so.5 with dlopen when a server store is named, so
# no binary names it and dpkg-shlibdeps cannot find it: it is stated here.
set(TILL_LIBPQ_DEPENDS "libpq5 (>= 15)")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtilllink1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${TILL_LIBPQ_DEPENDS}")
# The loader's cache is brought up to date by dpkg's ldconfig trigger.  Were
# there no postinst and postrm, CPack would write ones that run ldconfig
# themselves, which Debian no longer wants; these do nothing.
# The symbols file is made from the header's list (tilllink/CMakeLists.txt).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/tilllink/symbols
  ${CMAKE_CURRENT_LIST_DIR}/libtilllink1/triggers
  ${CMAKE_CURRENT_LIST_DIR}/libtilllink1/postinst
  ${CMAKE_CURRENT_LIST_DIR}/libtilllink1/postrm)
# Each description's first line is the package's summary; CPack indents the
# rest.
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "interface library over PLU and promotions stores
libtilllink implements the store's interface library: the ten C
operations of the PLU and promotions files (epluread, eplustart,
eplureadnext, eplureadprev, eplureadlast, epludelete, epluinsert,
epluwritepart, promstart, promreadnext) over a store kept in an SQLite
file or in a PostgreSQL database shared by many PCs and tills.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtilllink-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "interface library over PLU and promotions stores (development files)
The header tilllink.h, the link to libtilllink.so, the pkg-config file
tilllink.pc and the manual page tilllink(3), for building programs
against libtilllink.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tilltools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${TILL_LIBPQ_DEPENDS}")
set(CPACK_COMPONENT_PROGRAMS_DEPENDS library)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "PLU and promotions consoles and the store admin tool
plutest is an interactive console over the interface library's extended
PLU operations; dealview lists the promotions file by type; tillstore
creates, imports into, exports from, checks, upgrades and copies stores,
shows the journal of changes and the PC-number map.")

# Every package carries the copyright file and the changelog in its folder
# under /usr/share/doc.  They are for the packages alone: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL), cpack puts them in.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
till_gzip(${CMAKE_CURRENT_LIST_DIR}/changelog ${changelog_gz})
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog_gz}
    DESTINATION ${doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
