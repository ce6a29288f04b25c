# Run by `cmake --install` (cmake/QuaybellInstall.cmake): writes the service
# manager's units and the environment.d file under the install prefix.
#
# The units in the source tree name the programs and files as a /usr install
# has them (ExecStart=/usr/bin/qbd, EnvironmentFile=-/usr/lib/environment.d/…,
# Documentation=file:/usr/share/doc/quaybell/…); here "/usr" in those three
# keys becomes the prefix. Inputs: QB_UNIT_SOURCES ("user:<file>" or
# "system:<file>"), QB_SESSION_ENVIRONMENT (the session daemon's
# environment.d lines), QB_PLATFORM_INSTALL_ROOT (the platform root below the
# prefix).
set(qb_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" qb_prefix "${qb_prefix}")
set(qb_destination "$ENV{DESTDIR}${qb_prefix}")

foreach(entry IN LISTS QB_UNIT_SOURCES)
  string(REGEX MATCH "^(user|system):(.*)$" matched "${entry}")
  set(scope "${CMAKE_MATCH_1}")
  set(source "${CMAKE_MATCH_2}")
  if(scope STREQUAL "user")
    set(folder "${qb_destination}/share/systemd/user")
  else()
    set(folder "${qb_destination}/lib/systemd/system")
  endif()
  file(READ "${source}" text)
  string(REGEX REPLACE "(\n(ExecStart|EnvironmentFile)=-?)/usr/" "\\1${qb_prefix}/" text "${text}")
  string(REGEX REPLACE "(\nDocumentation=file:)/usr/" "\\1${qb_prefix}/" text "${text}")
  get_filename_component(name "${source}" NAME)
  message(STATUS "Installing: ${folder}/${name}")
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/${name}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}/${name}")
endforeach()

set(environment "${qb_destination}/lib/environment.d/60-quaybell.conf")
file(READ "${QB_SESSION_ENVIRONMENT}" session)
message(STATUS "Installing: ${environment}")
file(MAKE_DIRECTORY "${qb_destination}/lib/environment.d")
file(WRITE "${environment}"
     "# Quaybell's platform root: the built-in types, the platform's frameworks\n"
     "# and the application folders that a new database is seeded from.\n"
     "QB_ROOT=${qb_prefix}/${QB_PLATFORM_INSTALL_ROOT}\n"
     "${session}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${environment}")
