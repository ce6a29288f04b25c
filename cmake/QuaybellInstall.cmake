# What `cmake --install <build> --prefix <p>` puts under the prefix:
#   <p>/bin                      qbd, quaybelld, qbagent and qbtool
#   <p>/lib                      libQuaybell.so and the platform libraries they link;
#                                every program finds them through its RUNPATH
#                                $ORIGIN/../lib and every library through its
#                                $ORIGIN, so the prefix can move
#   <p>/share/quaybell/root      the platform root's content (QB_PLATFORM_INSTALL_ROOT)
#   <p>/share/systemd/user       the user units (a user manager reads them there,
#                                for ~/.local as for /usr)
#   <p>/lib/systemd/system       the system units
#   <p>/lib/environment.d        60-quaybell.conf: QB_ROOT and the session daemon's
#                                name for the user's session, read by the units too
#   <p>/share/doc/quaybell       the README and docs/, the units' Documentation=
# The units' paths (ExecStart=, EnvironmentFile=, Documentation=) name the
# prefix the install is made to, which `--prefix` chooses at install time.

install(TARGETS qbd quaybelld qbagent qbtool RUNTIME DESTINATION bin)
get_property(qb_installed_layers GLOBAL PROPERTY QB_LAYERS)
install(TARGETS Quaybell OrvaneEvent ${qb_installed_layers} LIBRARY DESTINATION lib)
# In the build tree too the programs live in bin/ and the libraries in lib/,
# so the installed RUNPATHs are already exact there, and the libraries are
# linked with them: nothing to rewrite at install, so no room reserved for it (a build
# RUNPATH padded for a rewrite ends in empty entries, which the dynamic loader
# takes for the working directory: a score of failed opens at every start, and
# a library planted there would be loaded). A library names its own folder,
# which is the folder the program named: the loader then searches one folder.
# In the build tree the programs name the build's library folder after their
# own: a test signs a copy of a program into a bundle elsewhere (the UI
# agent's, say), and the copy must still find the libraries. Installed, that
# second entry is dropped again.
set_target_properties(qbd quaybelld qbagent qbtool PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                                              INSTALL_RPATH "\$ORIGIN/../lib;${CMAKE_BINARY_DIR}/lib")
install(CODE "
  foreach(program qbd quaybelld qbagent qbtool)
    file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\" NEW_RPATH \"\\\$ORIGIN/../lib\")
  endforeach()
")
set_target_properties(Quaybell ${qb_installed_layers}
                      PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quaybell)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION share/doc/quaybell/docs)

set(qb_unit_sources
    "user:${CMAKE_SOURCE_DIR}/systemd/user/qbd.socket"
    "user:${CMAKE_SOURCE_DIR}/systemd/user/qbd.service"
    "user:${CMAKE_SOURCE_DIR}/Tools/quaybelld/systemd/user/quaybelld.socket"
    "user:${CMAKE_SOURCE_DIR}/Tools/quaybelld/systemd/user/quaybelld.service"
    "user:${CMAKE_SOURCE_DIR}/Tools/qbagent/systemd/qbagent.socket"
    "user:${CMAKE_SOURCE_DIR}/Tools/qbagent/systemd/qbagent.service"
    "system:${CMAKE_SOURCE_DIR}/systemd/system/qbd-system.socket"
    "system:${CMAKE_SOURCE_DIR}/systemd/system/qbd-system.service"
    "system:${CMAKE_SOURCE_DIR}/Tools/quaybelld/systemd/system/quaybelld-system.socket"
    "system:${CMAKE_SOURCE_DIR}/Tools/quaybelld/systemd/system/quaybelld-system.service")
install(CODE "
  set(QB_UNIT_SOURCES \"${qb_unit_sources}\")
  set(QB_SESSION_ENVIRONMENT \"${CMAKE_SOURCE_DIR}/Tools/quaybelld/environment.d/60-quaybelld.conf\")
  set(QB_PLATFORM_INSTALL_ROOT \"${QB_PLATFORM_INSTALL_ROOT}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallUnits.cmake\")
")

# The modules of the platform root bind to the libraries of the process that
# loads them (every program links the platform libraries), so they carry no
# RUNPATH: a relative one would not reach <prefix>/lib from deep in the root,
# and the two copied as files would keep the build's own folder.
set_target_properties(Tallyfile Deskcraft Tethercred PROPERTIES INSTALL_RPATH "")
install(CODE "
  foreach(module \"${QB_PLATFORM_INSTALL_ROOT}/${QB_OV_LIBRARY_DIR}/OV\"
                 \"${QB_PLATFORM_INSTALL_ROOT}/System/Library/PrivateFrameworks/TaskmereServices.framework/TaskmereServices\")
    file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${module}\")
  endforeach()
")
